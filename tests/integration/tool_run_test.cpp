// Plugin tool runs end to end: the fake plugin as a real child, assets from an https loopback server,
// uploads to a loopback server, real workspaces under a private work root.
#include "plugins/tool_run.hpp"

#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_plugin.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "plugins/tool_assets.hpp"
#include "support/json_untyped.hpp"
#include "support/task.hpp"
#include "testing/async_test.hpp"
#include "testing/bind_mount.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace node_lib::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = nlohmann::json;
using node_test::json_string;
using node_test::read_text;
using node_test::ServerReply;

// One name serves three purposes here: the plugin a request asks for, the name its manifest
// announces, and the file name the fake is installed under. The variable DEMO_TOOL_BIN in the
// settings belongs to it, so a change of name has to reach there too.
constexpr char kPlugin[] = "demo-tool";

// The parse result is dereferenced without a check, so the text must be valid JSON.
J object(std::string_view text) { return *json::parse_untyped(text); }

// A test first gives the fake plugin its scenario, then drives `run_tool` through `run()` or
// `failure()`, and afterwards looks at three witnesses: the plugin's record of its calls, the
// requests the upload server received, and what is left under the work root.
class ToolRun : public node_test::TempDirTest {
 protected:
  // The reply carries both `url` and `media_url`, so a run that reports the cdn address shows that
  // `url` is preferred. Only x.png has a route here; a test that uploads under another name
  // registers its own.
  ToolRun() {
    uploads_.on("/up/x.png", [](const node_test::RecordedRequest&) {
      return ServerReply::text(200, R"({"url":"https://cdn.example/x.png","media_url":"m"})", "application/json");
    });
  }

  // A plugin that announces itself as `kPlugin` and then follows `rule` for every other command.
  void plugin_rule(const std::string& rule, const std::string& name = kPlugin) {
    // The manifest rule matches its two arguments exactly, while rules for `make` give only the
    // first word and still match a call with more arguments behind it. `rule` is spliced in as raw
    // JSON after a comma, so it must be at least one complete rule object.
    plugin_.set_scenario(R"({"rules":[{"args":["manifest","--json"],"exact":true,"stdout":)" +
                         json_string(node_test::manifest_text({name, {"make"}, "1.0", {}})) + "}," + rule + "]}");
  }

  // The plugin search sees an environment of one variable, so plugins installed on the host cannot
  // influence a test. The work root lies in the temporary directory, which lets tests check for
  // leftovers by listing it.
  ToolRunSettings settings() const {
    ToolRunSettings s;
    s.runtime = runtime::Runtime::pinned(dir_ / "no-runtime");
    s.runtime.work_root = dir_ / "work";
    s.search.env = env::Env::from({{"DEMO_TOOL_BIN", exe_.string()}});
    return s;
  }

  // The prompt starts with a dash on purpose: put on a command line it could be read as an option,
  // whereas the request file carries it unchanged.
  protocol::ToolRequest request(std::string command = "make") const {
    protocol::ToolRequest r;
    r.plugin = kPlugin;
    r.command = std::move(command);
    r.inputs = object(R"({"prompt":"-x"})");
    r.options = object(R"({"quality":"high"})");
    return r;
  }

  // Two results are nested: the outer one is empty when the event loop gave up before the run
  // ended, the inner one is the run's own. The first is turned into an ordinary error so that
  // callers have one to check. The flag is a local, which works because `run_async` returns only
  // when the wait is over.
  Result<ToolRunOutcome> run(std::string id, protocol::ToolRequest r, bool cancelled = false,
                             std::optional<ToolRunSettings> s = std::nullopt) {
    async::CancelFlag flag;
    if (cancelled) flag.cancel();
    auto got = node_test::run_async(run_tool(s ? *s : settings(), std::move(id), std::move(r), uploads_.url("/up/"),
                                             flag.subscribe()));
    if (!got) return make_error("run did not finish");
    return std::move(*got);
  }

  // A run that unexpectedly succeeds is recorded as a test failure and yields an empty string, so
  // a caller comparing with an expected message fails as well instead of reading an error that is
  // not there.
  std::string failure(std::string id, protocol::ToolRequest r, std::optional<ToolRunSettings> s = std::nullopt) {
    Result<ToolRunOutcome> out = run(std::move(id), std::move(r), false, std::move(s));
    EXPECT_FALSE(out) << "the run did not fail";
    return out ? std::string() : out.error().message();
  }

  fs::path tools() const { return dir_ / "work" / "tools"; }
  // A missing directory counts as empty, so this alone does not prove that a workspace was ever
  // made; a test that cares checks for the directory itself.
  bool tools_empty() const { return !fs::exists(tools()) || fs::is_empty(tools()); }

  // A rule for the tool command writing x.png and printing `manifest` (with "{x}" as its path).
  static std::string producing(const std::string& extra = "", const std::string& manifest_extra = "") {
    // The fake plugin fills in `{output_dir}`, since the workspace path is known only once the run
    // has started. The file is named twice, as an artifact and as the log, so that a test can see
    // how each kind of path is treated in the returned manifest. `extra` lands behind `stdout` in
    // the rule and therefore has to begin with a comma.
    const std::string manifest = R"({"artifacts":{"items":[{"path":"{output_dir}/x.png","name":"x.png"}]},)"
                                 R"("tool":{"name":"demo"},"log":"{output_dir}/x.png")" + manifest_extra + "}";
    return R"({"args":["make"],"files":[{"path":"{output_dir}/x.png","content":"PNG!"}],"stdout":)" +
           json_string(manifest) + extra + "}";
  }

  // The order of these members matters: `exe_` is initialised by a call on `plugin_`, so `plugin_`
  // must be declared before it.
  node_test::FakePlugin plugin_{dir_ / "state", "demo", "{}"};
  fs::path exe_ = plugin_.install(dir_ / "bin" / kPlugin);
  node_test::LoopbackHttpServer uploads_;
};

TEST_F(ToolRun, ArgvNullStdinOwnGroupRequestFileUploadSummaryAndSanitisedManifest) {
  // The request and the name of the plugin's stdin are copied outside the workspace, because the
  // workspace no longer exists when the run returns and the test could not read them there.
  plugin_rule(producing(R"(,"copy_request":)" + json_string((dir_ / "request-copy.json").string()) +
                        R"(,"stdin_file":)" + json_string((dir_ / "stdin.txt").string())));
  Result<ToolRunOutcome> out = run("tool-1", request());
  ASSERT_TRUE(out) << out.error().message();
  const auto* output = std::get_if<ToolRunOutput>(&*out);
  ASSERT_NE(output, nullptr);

  const fs::path ws = tools() / "tool-1";
  // Two calls are expected for one run: the probe that asks for the manifest, then the command
  // itself. The workspace doubles as the output directory and is named after the tool id.
  const auto runs = plugin_.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"manifest", "--json"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"make", "--request-json", (ws / "request.json").string(), "--output-dir",
                                                ws.string(), "--run-id", "tool-1"}));
  const auto lines = read_text(plugin_.scenario_file().parent_path() / "demo.plugin-log");
  // The log holds a record per call and the last one is wanted. Searching backwards for an opening
  // brace finds its start only as long as the record contains no nested object.
  const J last = object(lines.substr(lines.rfind('{', lines.size() - 3)));
  EXPECT_EQ(last["pid"], last["pgid"]);  // the leader of a group of its own
  EXPECT_EQ(read_text(dir_ / "stdin.txt"), "/dev/null");

  const J request_file = object(read_text(dir_ / "request-copy.json"));
  // The file has an `assets` array even when the request brought no assets, so a plugin may rely
  // on the key.
  EXPECT_EQ(request_file, object(R"({"plugin":"demo-tool","command":"make","inputs":{"prompt":"-x"},)"
                                 R"("options":{"quality":"high"},"assets":[]})"));

  ASSERT_EQ(output->artifacts.size(), 1u);
  const protocol::ToolArtifact& a = output->artifacts[0];
  EXPECT_EQ(a.name, "x.png");
  // The four bytes "PNG!" are no real image, so the type has to come from the .png ending and not
  // from the content.
  EXPECT_EQ(a.content_type, "image/png");
  EXPECT_EQ(a.bytes, 4u);
  EXPECT_EQ(a.url, "https://cdn.example/x.png");
  const auto posts = uploads_.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, "PNG!");
  EXPECT_EQ(posts[0].header("Content-Type"), "image/png");
  EXPECT_EQ(posts[0].header("Content-Length"), "4");

  EXPECT_EQ(output->summary, object(R"({"tool":{"name":"demo"}})"));
  EXPECT_EQ(output->run_manifest, object(R"({"artifacts":{"items":[{"name":"x.png"}]},"log":"workspace://x.png",)"
                                         R"("tool":{"name":"demo"}})"));
  EXPECT_FALSE(fs::exists(ws));
}

// Stdout counts as the manifest only if the whole of it, apart from surrounding white space, is
// JSON. Otherwise the run reads run.json from the output directory, and a failure to read that
// file becomes the failure of the run.
TEST_F(ToolRun, ManifestFromStdoutElseRunFile) {
  const std::string manifest = R"({"artifacts":{"items":[{"path":"{output_dir}/x.png"}]}})";
  // The manifest is itself a string inside the scenario, hence the `json_string` around it: it is
  // escaped once more so that the fake plugin writes it out as JSON text.
  const std::string files = R"("files":[{"path":"{output_dir}/x.png","content":"PNG!"},)"
                            R"({"path":"{output_dir}/run.json","content":)" + json_string(manifest) + "}]";
  struct Case {
    const char* name;
    std::string stdout_text;
    bool with_run_file;
    std::optional<std::string> error;  // none: one artifact
  };
  // Both disturbances of stdout are covered, a line before the manifest and a word after it; each
  // makes the run fall back on the file. In the last case the artifact does exist but no manifest
  // names it, so the error is the one for the missing run.json.
  const std::vector<Case> cases{
      {"stdout with white space", "\n " + manifest + " \n", false, std::nullopt},
      {"log line first, run file", "starting\n" + manifest, true, std::nullopt},
      {"empty stdout, run file", "", true, std::nullopt},
      {"trailing text, run file", manifest + " done", true, std::nullopt},
      {"nothing at all", "", false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    // Without a run file the rule still writes x.png, so the cases differ only in where the
    // manifest can be found.
    plugin_rule(R"({"args":["make"],)" + (c.with_run_file ? files : R"("files":[{"path":"{output_dir}/x.png","content":"PNG!"}])") +
                R"(,"stdout":)" + json_string(c.stdout_text) + "}");
    Result<ToolRunOutcome> out = run("m", request());
    if (c.error) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message();
      EXPECT_EQ(std::get<ToolRunOutput>(*out).artifacts.size(), 1u) << c.name;
      // This manifest has no `tool` part, and the summary is then absent, not an empty object.
      EXPECT_FALSE(std::get<ToolRunOutput>(*out).summary) << c.name;
    }
    EXPECT_TRUE(tools_empty()) << c.name;
  }
  // A run file that is no JSON: the reader's text.
  plugin_rule(R"({"args":["make"],"files":[{"path":"{output_dir}/run.json","content":"nope"}]})");
  // Only two things are required of the text, that there is one and that it is not the message for
  // a missing file. The parser's exact wording is left free.
  const std::string text = failure("m", request());
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "No such file or directory");
  // A directory where the run file belongs: the system's text, not an exception out of the run.
  plugin_rule(R"({"args":["make"],"dirs":["{output_dir}/run.json"]})");
  EXPECT_EQ(failure("d", request()), "Is a directory");
  EXPECT_TRUE(tools_empty());
}

TEST_F(ToolRun, FailingExitsAndSignalsGiveTheFailureText) {
  const std::string good = R"({"artifacts":{"items":[]}})";
  struct Case {
    std::string rule;
    std::string error;
  };
  // Stderr is preferred and trimmed: "  \n err text \n" becomes "err text" although stdout says
  // "out". With stderr empty, stdout is quoted, and with both empty the message simply ends after
  // the colon. The last case prints a valid manifest but dies of signal 9, which still makes it a
  // failure: output does not outweigh how the process ended.
  const std::vector<Case> cases{
      {R"({"args":["make"],"exit":3,"stdout":"boom"})", "plugin demo-tool make failed: boom"},
      {R"({"args":["make"],"exit":3})", "plugin demo-tool make failed: "},
      {R"({"args":["make"],"exit":1,"stdout":"out","stderr":"  \n err text \n"})", "plugin demo-tool make failed: err text"},
      {R"({"args":["make"],"signal":9,"stdout":)" + json_string(good) + "}", "plugin demo-tool make failed: " + good},
  };
  for (const Case& c : cases) {
    plugin_rule(c.rule);
    EXPECT_EQ(failure("f", request()), c.error) << c.rule;
    EXPECT_TRUE(tools_empty());
  }
}

TEST_F(ToolRun, NoUploadableArtifactsAndUploadFailures) {
  // Four ways to end up with nothing to upload: a file that does not exist, the inputs directory,
  // which is empty because the request has no assets, a manifest that is an array, and an object
  // without `artifacts`. A clean exit is not enough, and all four give the same message.
  for (const std::string& manifest : {std::string(R"({"artifacts":{"items":[{"path":"{output_dir}/missing.png"}]}})"),
                                     std::string(R"({"artifacts":{"items":[{"path":"{output_dir}/inputs"}]}})"),
                                      std::string(R"([1,2])"), std::string(R"({"tool":{"a":1}})")}) {
    plugin_rule(R"({"args":["make"],"stdout":)" + json_string(manifest) + "}");
    EXPECT_EQ(failure("n", request()), "plugin completed without uploadable artifacts") << manifest;
    EXPECT_TRUE(tools_empty());
  }
  // The relay refuses the upload.
  uploads_.on("/up/refused.png", [](const node_test::RecordedRequest&) { return ServerReply::text(403, "no"); });
  plugin_rule(R"({"args":["make"],"files":[{"path":"{output_dir}/refused.png","content":"x"}],"stdout":)" +
              json_string(R"({"artifacts":{"items":[{"path":"{output_dir}/refused.png"}]}})") + "}");
  // The message has the status and its reason phrase but not the server's answer "no". A refused
  // upload fails the whole run, and the workspace is removed all the same.
  EXPECT_EQ(failure("u", request()), "tool artifact upload failed: 403 Forbidden");
  EXPECT_TRUE(tools_empty());
}

TEST_F(ToolRun, UploadUrlEncodingAndUrlFallback) {
  // The artifact's name becomes a single path segment: in "a b/c.json" the space turns into %20
  // and the slash into %2F, so a name chosen by the plugin cannot add a level to the upload
  // address.
  uploads_.on("/up/a%20b%2Fc.json", [](const node_test::RecordedRequest&) {
    return ServerReply::text(200, R"({"url":"","media_url":"m"})", "application/json");
  });
  uploads_.on("/up/e.json", [](const node_test::RecordedRequest&) { return ServerReply::text(200, "{}"); });
  // One file is listed twice under different names. That gives two uploads in manifest order, and
  // shows that the name, not the file's path, decides the target.
  plugin_rule(R"({"args":["make"],"files":[{"path":"{output_dir}/c.json","content":"{}"}],"stdout":)" +
              json_string(R"({"artifacts":{"items":[{"path":"{output_dir}/c.json","name":"a b/c.json"},)"
                          R"({"path":"{output_dir}/c.json","name":"e.json"}]}})") + "}");
  async::CancelFlag flag;
  // The base address ends in two slashes, yet the targets below have a single one after "up".
  // `run()` fixes the base address, so the run is started by hand here.
  auto got = node_test::run_async(run_tool(settings(), "enc", request(), uploads_.url("/up//"), flag.subscribe()));
  ASSERT_TRUE(got && *got) << (got ? got->error().message() : "");
  const auto& artifacts = std::get<ToolRunOutput>(**got).artifacts;
  ASSERT_EQ(artifacts.size(), 2u);
  // An empty `url` counts as no url, so `media_url` is taken. With neither in the answer the url
  // stays empty, but the 200 still makes it a completed upload and the artifact is kept.
  EXPECT_EQ(artifacts[0].url, "m");
  EXPECT_EQ(artifacts[1].url, "");
  EXPECT_EQ(artifacts[0].content_type, "application/json");
  const auto posts = uploads_.requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/up/a%20b%2Fc.json");
  EXPECT_EQ(posts[1].target, "/up/e.json");
}

TEST_F(ToolRun, UnusableToolIdsAreRefusedBeforeAnythingIsMade) {
  // The last id needs its length given: built from the literal alone, the string would stop at the
  // null byte and become the harmless "a". The others are empty, mean the directory itself or its
  // parent, or contain a separator, so none names one directory directly below the tools
  // directory.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                               std::string("../x"), std::string("a\0b", 3)}) {
    EXPECT_EQ(failure(id, request()), "tool id cannot name a workspace directory");
    EXPECT_FALSE(fs::exists(dir_ / "work")) << id;
  }
  // Not even the manifest probe was made, so the id is checked before the plugin is looked for.
  EXPECT_TRUE(plugin_.runs().empty());
}

TEST_F(ToolRun, OnlyAPluginThatAnswersWithItsNameIsStarted) {
  plugin_rule(producing());
  protocol::ToolRequest unknown = request();
  unknown.plugin = "not-there";
  EXPECT_EQ(failure("p1", unknown), "plugin not-there is not installed");

  // Found through its variable, but announcing another name.
  plugin_rule(producing(), "someone-else");
  EXPECT_EQ(failure("p2", request()), "plugin demo-tool is not installed");
  // The probe has to run, since only its answer reveals the wrong name. What must not happen is
  // that the command follows it.
  for (const auto& argv : plugin_.runs()) EXPECT_NE(argv.front(), "make");

  // The runtime's own pin is no plugin.
  node_test::FakeOstrel ostrel(dir_ / "ostrel", "ostrel", "{}");
  // Here the search can find an executable through its variable, so the refusal is not due to a
  // missing file.
  ToolRunSettings s = settings();
  s.search.env = env::Env::from({{"OSTREL_BIN", ostrel.launcher().string()}});
  protocol::ToolRequest runtime_name = request();
  runtime_name.plugin = "ostrel";
  EXPECT_EQ(failure("p3", runtime_name, s), "plugin ostrel is not installed");
  // A recorded call may have no arguments, and `front()` on an empty vector is undefined, hence
  // the test for emptiness first.
  for (const auto& argv : ostrel.runs()) EXPECT_TRUE(argv.empty() || argv.front() != "make");
  EXPECT_TRUE(tools_empty());
}

TEST_F(ToolRun, ASlowManifestIsWaitedForWithinTheDiscoveryLimitsAndAFreshProbeIsReused) {
  // 3.5 s: past the 3 s a discovery gives the manifest alone, within the 8 s it gives one plugin.
  plugin_.set_scenario(R"({"rules":[{"args":["manifest","--json"],"exact":true,"sleep_ms":3500,"stdout":)" +
                       json_string(node_test::manifest_text({kPlugin, {"make"}, "1.0", {}})) + "}," + producing() +
                       "]}");
  // Two ids give two separate workspaces, but both runs use the same plugin file, which is what
  // lets the second do without the 3.5 s wait.
  for (const char* id : {"slow-1", "slow-2"}) {
    Result<ToolRunOutcome> out = run(id, request());
    ASSERT_TRUE(out) << id << ": " << out.error().message();
    EXPECT_TRUE(std::holds_alternative<ToolRunOutput>(*out)) << id;
  }
  std::size_t probes = 0, runs = 0;
  for (const auto& argv : plugin_.runs()) {
    // The comparisons add 0 or 1, so one pass over the calls counts both kinds.
    probes += argv.front() == "manifest";
    runs += argv.front() == "make";
  }
  EXPECT_EQ(probes, 1u) << "the second run reuses the first one's probe of the same file";
  EXPECT_EQ(runs, 2u);

  // A plugin that never answers is reported as slow, not as missing.
  const fs::path hanging = plugin_.install(dir_ / "bin2" / kPlugin);
  plugin_.set_scenario(R"({"rules":[{"args":["manifest","--json"],"hang":true}]})");
  ToolRunSettings s = settings();
  s.search.env = env::Env::from({{"DEMO_TOOL_BIN", hanging.string()}});
  // The two limits are added up for one plugin: 200 ms and 300 ms give the 500 ms named in the
  // message. Short values keep the test from waiting for the full default time.
  s.search.limits.manifest = 200ms;
  s.search.limits.doctor = 300ms;
  EXPECT_EQ(failure("slow-3", request(), s), "plugin demo-tool did not answer its manifest probe within 500 ms");
  EXPECT_TRUE(tools_empty());
}

TEST_F(ToolRun, CancelKillsThePluginThenItsGroup) {
  // Both pid files lie outside the workspace, so they can still be read after the run has removed
  // it.
  const fs::path pid_file = dir_ / "plugin.pid";
  const fs::path grandchild_file = dir_ / "grandchild.pid";
  plugin_rule(R"({"args":["make"],"grandchild_pid_file":)" + json_string(grandchild_file.string()) +
              R"(,"pid_file":)" + json_string(pid_file.string()) + R"(,"hang":true})");
  async::CancelFlag flag;
  // The run becomes a task of its own so that this coroutine can raise the flag while the run is
  // under way. The lambda captures locals by reference, which holds because `run_async` below
  // waits for it before they go out of scope.
  const auto body = [&]() -> async::Awaitable<Result<ToolRunOutcome>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto running = run_tool(settings(), "c1", request(), uploads_.url("/up/"), flag.subscribe());
    async::TaskHandle<Result<ToolRunOutcome>> task = async::spawn_task(ex, std::move(running));
    // The pid file shows that the plugin is running. A flag raised before that would test the
    // early way out instead of the killing of a process.
    const bool appeared = co_await node_test::file_appears(pid_file, 5s);
    EXPECT_TRUE(appeared);
    flag.cancel();
    auto joining = task.join();
    Result<Result<ToolRunOutcome>> joined = co_await std::move(joining);
    // The outer result tells whether the task itself ended normally, the inner one is what the run
    // returned; they are folded into one here.
    if (!joined) co_return std::move(joined).error();
    co_return std::move(*joined);
  };
  auto out = node_test::run_async(body());
  ASSERT_TRUE(out && *out) << (out ? out->error().message() : "");
  // Cancellation is an outcome of its own within a successful result, not an error, so callers
  // have to look at the variant.
  EXPECT_TRUE(std::holds_alternative<ToolRunCanceled>(**out));
  // The grandchild was started by the plugin and is not a direct child of the run; its end shows
  // that the signal reached the whole group.
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(pid_file, 1s), 2s));
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(grandchild_file, 1s), 2s));
  EXPECT_TRUE(tools_empty());
}

// A plugin that leaves a helper writing into its workspace (one that outlives a SIGTERM): whether the
// run ends by itself or is dropped while the plugin runs or in the grace after a cancel, no process
// of the plugin's group is left once the run has ended.
TEST_F(ToolRun, NothingOfThePluginsGroupOutlivesItsRunHoweverItEnds) {
  enum class End { finished, dropped_while_running, dropped_in_the_grace };
  for (const End how : {End::finished, End::dropped_while_running, End::dropped_in_the_grace}) {
    const std::string name = how == End::finished ? "finished" : how == End::dropped_while_running ? "dropped" : "grace";
    SCOPED_TRACE(name);
    const fs::path pid_file = dir_ / (name + ".pid");
    const fs::path helper_file = dir_ / (name + "-helper.pid");
    // The helper writes into the workspace on purpose: one left alive could put files back into a
    // directory that is being removed.
    const std::string helper = R"(,"pid_file":)" + json_string(pid_file.string()) + R"(,"helper":{"pid_file":)" +
                               json_string(helper_file.string()) + R"(,"writes":"{output_dir}/helper.log"})";
    // In the finished case the plugin produces its artifact and exits while its helper stays
    // behind. In the other two it hangs, so that the test decides when the run ends.
    plugin_rule(how == End::finished ? producing(helper) : R"({"args":["make"])" + helper + R"(,"hang":true})");
    async::CancelFlag flag;
    const auto body = [&]() -> async::Awaitable<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto running = run_tool(settings(), "g-" + name, request(), uploads_.url("/up/"), flag.subscribe());
      async::TaskHandle<Result<ToolRunOutcome>> task = async::spawn_task(ex, std::move(running));
      // The helper's file is awaited, not the plugin's, because a run dropped before the helper
      // exists would prove nothing about it.
      const bool started = co_await node_test::file_appears(helper_file, 5s);
      EXPECT_TRUE(started);
      if (how == End::dropped_in_the_grace) {
        flag.cancel();
        // The plugin itself is killed at once; its group then has 250 ms before its SIGKILL.
        const int leader = node_test::wait_for_pid_file(pid_file, 1s);
        // Each poll asks with a zero timeout and the waiting is done by the coroutine, so the
        // cancelled run can go on with its work meanwhile. Once the leader is gone the abort below
        // falls into the grace period.
        auto killed = node_test::holds_within([leader] { return node_test::process_ends_within(leader, 0ms); }, 5s);
        const bool gone = co_await std::move(killed);
        EXPECT_TRUE(gone);
      }
      if (how != End::finished) task.abort();
      auto joining = task.join();
      Result<Result<ToolRunOutcome>> joined = co_await std::move(joining);
      // An aborted task makes `join` return an error, so `!joined` is the expected end for both
      // dropped cases, while the finished one must deliver a real output.
      co_return how == End::finished ? joined && *joined && std::holds_alternative<ToolRunOutput>(**joined)
                                     : !joined;
    };
    auto ended = node_test::run_async(body());
    EXPECT_TRUE(ended && *ended) << "the run did not end as the case has it";
    const int leader = node_test::wait_for_pid_file(pid_file, 1s);
    const int left = node_test::wait_for_pid_file(helper_file, 1s);
    // Zero or less is no process id, and the checks below would then say nothing about the plugin
    // or its helper.
    ASSERT_GT(leader, 0);
    ASSERT_GT(left, 0);
    // SIGKILL is on its way when the run ends; the helper is given a moment to be gone.
    EXPECT_TRUE(node_test::process_ends_within(left, 2s)) << "the helper outlived the run";
    // The plugin leads its own process group, so its pid is also the group's id and can be used to
    // list the members even after the plugin itself has ended.
    const auto group_gone = node_test::run_async(
        node_test::holds_within([leader] { return node_test::live_group_members(leader).empty(); }, 2s));
    EXPECT_TRUE(group_gone && *group_gone) << ::testing::PrintToString(node_test::live_group_members(leader));
    // The workspace stays gone: nothing writes there any more.
    const auto removed = node_test::run_async(node_test::holds_within([this] { return tools_empty(); }, 5s));
    EXPECT_TRUE(removed && *removed);
  }
}

// A plugin that mounts its inputs into its workspace and leaves the mount behind: the run's result is
// as ever, and the workspace's removal leaves the mounted files.
TEST_F(ToolRun, AMountLeftInTheWorkspaceKeepsItsFilesAndTheRunItsResult) {
  node_test::BindMounts mounts(dir_.path());
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  for (int i = 0; i < 4; ++i) node_test::write_text(data / ("f" + std::to_string(i)), "user's");
  const fs::path pid_file = dir_ / "m.pid";
  const fs::path release = dir_ / "release";
  // The plugin announces itself through the pid file and then waits for the release file. That
  // leaves the test a stretch of time in which the workspace exists and the plugin is still
  // running.
  plugin_rule(producing(R"(,"pid_file":)" + json_string(pid_file.string()) + R"(,"wait_for":)" +
                        json_string(release.string())));
  const fs::path ws = tools() / "m1";
  bool mounted = false;
  async::CancelFlag flag;
  const auto body = [&]() -> async::Awaitable<Result<ToolRunOutcome>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto running = run_tool(settings(), "m1", request(), uploads_.url("/up/"), flag.subscribe());
    async::TaskHandle<Result<ToolRunOutcome>> task = async::spawn_task(ex, std::move(running));
    const bool appeared = co_await node_test::file_appears(pid_file, 5s);
    EXPECT_TRUE(appeared);
    fs::create_directories(ws / "inputs" / "mnt");
    // Mounting may be refused. The release file is written regardless, since the plugin would
    // otherwise go on waiting and the run could not end.
    mounted = mounts.mount(data, ws / "inputs" / "mnt");
    node_test::write_text(release, "go");
    auto joining = task.join();
    Result<Result<ToolRunOutcome>> joined = co_await std::move(joining);
    if (!joined) co_return std::move(joined).error();
    co_return std::move(*joined);
  };
  ::testing::internal::CaptureStderr();
  auto out = node_test::run_async(body());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The skip comes only after the run has been joined and stderr is no longer captured, so neither
  // is left open when the test stops here.
  if (!mounted) GTEST_SKIP() << "bind mounts need root";
  ASSERT_TRUE(out && *out) << (out ? out->error().message() : "");
  const auto* output = std::get_if<ToolRunOutput>(&**out);
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(output->artifacts.size(), 1u);
  EXPECT_EQ(output->artifacts[0].url, "https://cdn.example/x.png");
  EXPECT_EQ(node_test::names_in(data).size(), 4u) << "the mounted files were removed";
  EXPECT_EQ(read_text(data / "f0"), "user's");
  EXPECT_FALSE(fs::exists(ws)) << "the workspace is moved aside as ever";
  // The workspace's own name is gone, but one directory remains beside it under another name. It
  // contains nothing except the branch leading to the mount: x.png and the request file were
  // removed, the mounted files were not.
  const std::vector<fs::path> left = node_test::names_in(tools());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(node_test::names_in(tools() / left[0]), std::vector<fs::path>{"inputs"});
  // What could not be removed is reported on stderr with its full path, so that somebody can find
  // the mount.
  EXPECT_NE(said.find((tools() / left[0] / "inputs" / "mnt").string()), std::string::npos) << said;
}

TEST_F(ToolRun, AFlagAlreadyRaisedCancelsAtOnce) {
  plugin_rule(producing());
  Result<ToolRunOutcome> out = run("c2", request(), true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(std::holds_alternative<ToolRunCanceled>(*out));
  // The flag is looked at before the plugin is probed, so no process is started at all, not even
  // for the manifest.
  EXPECT_TRUE(plugin_.runs().empty());
  EXPECT_TRUE(fs::exists(tools()));  // the workspace was made, then removed
  EXPECT_TRUE(tools_empty());
}

// Tests the download step apart from a run, against an https server whose certificate comes from
// an authority made for the test. The last test joins the two and passes real assets through a
// whole run.
class ToolAssets : public node_test::TempDirTest {
 protected:
  ToolAssets() : ca_(node_test::make_test_ca()), server_(node_test::ServerOptions{ca_.server}) {}

  Result<std::vector<fs::path>> fetch(std::vector<protocol::ToolInputAsset> assets) {
    // The client is handed the test authority's root certificate; without it the server's
    // certificate could not be verified and the downloads would fail.
    auto got = node_test::run_async(
        materialize_tool_assets(std::move(assets), dir_ / "inputs", platform::TlsRoots::from_pem(ca_.root_pem)));
    if (!got) return make_error("download did not finish");
    return std::move(*got);
  }
  static protocol::ToolInputAsset asset(std::optional<std::string> url, std::optional<std::string> name = std::nullopt,
                                        std::optional<std::string> path = std::nullopt) {
    protocol::ToolInputAsset a;
    a.url = std::move(url);
    a.name = std::move(name);
    a.path = std::move(path);
    return a;
  }

  // The server's constructor reads the certificate from `ca_`, so `ca_` must stay declared first.
  node_test::TestCa ca_;
  node_test::LoopbackHttpServer server_;
};

TEST_F(ToolAssets, DownloadsStreamIntoNumberedFiles) {
  server_.on("/a", [](const node_test::RecordedRequest&) { return ServerReply::text(200, "first"); });
  server_.on("/clip.mp4", [](const node_test::RecordedRequest&) {
    ServerReply r;
    // The server generates this body of 3 MiB, 3,145,728 bytes, so the size check below covers a
    // file much larger than a short text reply.
    r.generated_size = 3u << 20;
    return r;
  });
  // Files are numbered from 001 in the order of the request. The first takes the name it was
  // given; the second has none and uses the last segment of its address without the query, so
  // "/clip.mp4?sig=x" becomes 002-clip.mp4.
  Result<std::vector<fs::path>> paths =
      fetch({asset(server_.url("/a"), "photo.png"), asset(server_.url("/clip.mp4") + "?sig=x")});
  ASSERT_TRUE(paths) << paths.error().message();
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)[0], dir_ / "inputs" / "001-photo.png");
  EXPECT_EQ(read_text((*paths)[0]), "first");
  EXPECT_EQ((*paths)[1], dir_ / "inputs" / "002-clip.mp4");
  EXPECT_EQ(fs::file_size((*paths)[1]), 3u << 20);
  // No asset: an empty inputs directory.
  fs::remove_all(dir_ / "inputs");
  Result<std::vector<fs::path>> none = fetch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "inputs"));
}

TEST_F(ToolAssets, RefusalsAndFailedAnswersStopAtTheFirst) {
  server_.on("/ok", [](const node_test::RecordedRequest&) { return ServerReply::text(200, "ok"); });
  // The target of the redirect would answer 200, so following it would make the download succeed
  // and cost a second request. The case below expects neither.
  server_.on("/moved", [&](const node_test::RecordedRequest&) { return ServerReply::redirect(302, server_.url("/ok")); });
  const std::string ok = server_.url("/ok");
  std::string http_url = ok;
  http_url.replace(0, 5, "http");  // https -> http
  struct Case {
    std::vector<protocol::ToolInputAsset> assets;
    std::string error;
    std::size_t requests;  // made by this case
  };
  // Assets are checked and fetched one at a time: in the first case asset 0 is downloaded before
  // asset 1 is refused, and asset 2 is not requested. A path is refused even beside a usable url,
  // and a url of white space counts as none. The https prefix is compared literally, so capitals
  // or a leading space do not pass. Messages count from 0, unlike the file names, which start at
  // 001.
  const std::vector<Case> cases{
      {{asset(ok), asset(ok, std::nullopt, "/Users/me/a.png"), asset(ok)},
       "tool input asset 1 supplied a workstation path; relay inputs must use signed URLs", 1},
      {{asset(std::nullopt)}, "tool input asset 0 has no url or path", 0},
      {{asset(ok), asset(" \t")}, "tool input asset 1 has no url or path", 1},
      {{asset(http_url)}, "tool input asset 0 must use HTTPS", 0},
      {{asset("HTTPS" + ok.substr(5))}, "tool input asset 0 must use HTTPS", 0},
      {{asset(" " + ok)}, "tool input asset 0 must use HTTPS", 0},
      {{asset(server_.url("/moved"))}, "tool input asset 0 download failed: 302 Found", 1},
      {{asset(server_.url("/gone"))}, "tool input asset 0 download failed: 404 Not Found", 1},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    Result<std::vector<fs::path>> got = fetch(c.assets);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    // The server's list keeps growing over the cases, so each case is measured by the difference
    // from the count before it.
    const std::size_t now = server_.requests().size();
    EXPECT_EQ(now - before, c.requests) << c.error;
    before = now;
  }
}

TEST_F(ToolAssets, ReferencesInARunBecomeLocalPathsAndAssetsLoseTheirUrls) {
  server_.on("/a", [](const node_test::RecordedRequest&) { return ServerReply::text(200, "A"); });
  server_.on("/b", [](const node_test::RecordedRequest&) { return ServerReply::text(200, "B"); });
  node_test::FakePlugin plugin(dir_ / "state", "demo", "{}");
  const fs::path exe = plugin.install(dir_ / "bin" / kPlugin);
  const fs::path copy = dir_ / "request-copy.json";
  // The only artifact item names a directory, the one built for the `$assetDirectory` reference.
  // The run is expected to upload the files in it one by one, so two artifacts come from a single
  // item.
  plugin.set_scenario(R"({"rules":[{"args":["manifest","--json"],"stdout":)" +
                      json_string(node_test::manifest_text({kPlugin, {"make"}, "1", {}})) +
                      R"(},{"args":["make"],"copy_request":)" + json_string(copy.string()) +
                      R"(,"stdout":"{\"artifacts\":{\"items\":[{\"path\":\"{output_dir}/input-groups/group-1-0\"}]}}"}]})");
  node_test::LoopbackHttpServer uploads;
  for (const char* p : {"/up/artifact-001-a.png", "/up/artifact-002-b.png"}) {
    uploads.on(p, [](const node_test::RecordedRequest&) { return ServerReply::text(200, R"({"url":"u"})"); });
  }
  ToolRunSettings s;
  s.runtime = runtime::Runtime::pinned(dir_ / "no-runtime");
  s.runtime.work_root = dir_ / "work";
  s.search.env = env::Env::from({{"DEMO_TOOL_BIN", exe.string()}});
  // The assets are fetched within the run this time, so the test authority's root has to be passed
  // through the settings.
  s.roots = platform::TlsRoots::from_pem(ca_.root_pem);
  protocol::ToolRequest r;
  r.plugin = kPlugin;
  r.command = "make";
  r.inputs = object(R"({"one":{"$asset":0},"both":{"$assetDirectory":[1,0]},"opt":{"$asset":9}})");
  r.inputs.erase("opt");
  // The same kind of reference is placed in the options to show that only inputs are rewritten; it
  // reaches the plugin unchanged.
  r.options = object(R"({"keep":{"$asset":0}})");
  r.assets = {asset(server_.url("/a"), "a.png"), asset(server_.url("/b"), "b.png")};
  r.assets[0].content_type = "image/png";
  r.assets[0].metadata = object(R"({"role":"ref"})");
  async::CancelFlag flag;
  // This base address has no trailing slash, and the uploads still arrive under "/up/".
  auto got = node_test::run_async(run_tool(s, "refs", r, uploads.url("/up"), flag.subscribe()));
  ASSERT_TRUE(got && *got) << (got ? got->error().message() : "");
  const auto& artifacts = std::get<ToolRunOutput>(**got).artifacts;
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0].name, "artifact-001-a.png");
  const fs::path ws = dir_ / "work" / "tools" / "refs";
  const J sent = object(read_text(copy));
  // `$asset` 0 becomes the path of the first downloaded file. The list [1,0] becomes one directory
  // path, so the plugin receives a single string instead of a list.
  EXPECT_EQ(sent["inputs"], (J{{"one", (ws / "inputs" / "001-a.png").string()},
                               {"both", (ws / "input-groups" / "group-1-0").string()}}));
  EXPECT_EQ(sent["options"], object(R"({"keep":{"$asset":0}})"));
  // The plugin is given the local path in place of the address: `url` stays as a key but is null,
  // while name, content type and metadata pass through as they were sent.
  EXPECT_EQ(sent["assets"][0], (J{{"name", "a.png"}, {"url", nullptr}, {"path", (ws / "inputs" / "001-a.png").string()},
                                  {"content_type", "image/png"}, {"metadata", {{"role", "ref"}}}}));
  EXPECT_EQ(sent["assets"][1]["url"], nullptr);
  EXPECT_FALSE(fs::exists(ws));
}

}  // namespace
}  // namespace node_lib::plugins
