// The built-in subject-video tools against the fake runtime: dispatch, preflight, outputs, the native
// mask manifest and its artifacts, and cancellation through the tool run.
#include "plugins/native_video.hpp"

#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_plugin.hpp"
#include "fakes/loopback_http_server.hpp"
#include "plugins/tool_run.hpp"
#include "support/json_untyped.hpp"
#include "support/task.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node_lib::native_video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = nlohmann::json;
using node_test::json_string;
using node_test::read_text;

// Drives the native subject-video commands directly through run(), and once through
// plugins::run_tool with uploads and a cancel. A test first calls scenario(), which pins a fake
// runtime with a single rule scripting its preflight and its run, then compares the result or the
// exact error text and, where order matters, the argument lists the fake recorded. The fixture
// keeps a pointer to the latest fake, so runs() speaks for the current scenario. The manifest
// checks also call manifest_artifacts on its own, without a runtime.
J parsed(std::string_view text) { return *json::parse_untyped(text); }

// Valid inputs that the tests use as they are or copy and alter. The prompt begins with a dash on
// purpose: it would be taken for an option if it were passed before the end-of-options marker.
const std::string kGenerateInputs =
    R"({"prompt":"-x dance","mode":"replacement","references":[{"image":"/w/r.png","mask":"/w/rm.png"}],)"
    R"("driving_video":"/w/d.mp4","driving_mask":"/w/dm.mp4","width":512,"height":512,"fps":24,"steps":4,)"
    R"("guidance_scale":5,"shift":1.5,"seed":-1,"segment_length":81,"segment_overlap":5})";

class NativeVideo : public node_test::TempDirTest {
 protected:
  // The base class and the member initialisers run before this body, so dir_ and ws_ are already
  // set.
  NativeVideo() { fs::create_directories(ws_); }

  // Each call pins a fresh fake in its own directory (runtime1, runtime2 and so on), while the
  // workspace stays the same. rule_extra is pasted straight after the subject_video value, so it
  // must be empty or start with a comma: "{}" with ,"exit":2 gives
  // {"args":["video"],"subject_video":{},"exit":2}.
  void scenario(const std::string& subject_video, const std::string& rule_extra = "") {
    fake_ = &runtime_.pin(dir_ / ("runtime" + std::to_string(++pins_)),
                          R"({"rules":[{"args":["video"],"subject_video":)" + subject_video + rule_extra + "}]}");
  }

  // Folds two layers into one: an empty outcome from run_async becomes the error "did not finish",
  // and otherwise the command's own result is passed on.
  Result<J> run_command(const std::string& command, const std::string& inputs) {
    protocol::ToolRequest r;
    r.plugin = std::string(kPluginName);
    r.command = command;
    r.inputs = parsed(inputs);
    auto got = node_test::run_async(run(runtime_.runtime(), r, ws_));
    if (!got) return make_error("did not finish");
    return std::move(*got);
  }
  // An unexpected success is recorded here and yields an empty string, which also differs from the
  // messages the callers expect, so the failing comparison shows which one was missing.
  std::string failure(const std::string& command, const std::string& inputs) {
    Result<J> out = run_command(command, inputs);
    EXPECT_FALSE(out) << command << " " << inputs;
    return out ? std::string() : out.error().message();
  }
  std::vector<std::vector<std::string>> runs() const { return fake_ ? fake_->runs() : std::vector<std::vector<std::string>>{}; }

  fs::path ws_ = dir_ / "ws";
  node_test::PinnedFakeOstrel runtime_;
  // Not owned: it points at what the last pin() returned, and is null until the first scenario(),
  // when runs() gives an empty list.
  node_test::FakeOstrel* fake_ = nullptr;
  int pins_ = 0;
};

TEST_F(NativeVideo, DispatchAndPreviewFrameRules) {
  scenario("{}");
  // The trailing blank is part of the test: command names are matched exactly, not trimmed, and
  // the message repeats the name as given.
  EXPECT_EQ(failure("generate_subject_video ", kGenerateInputs),
            "unsupported native subject-video command: generate_subject_video ");
  EXPECT_EQ(failure("render", "{}"), "unsupported native subject-video command: render");
  // The two mask commands take the same plan and differ in preview_frame: the preview must have
  // one and the full preparation must not.
  EXPECT_EQ(failure("preview_subject_masks", R"({"plan":{}})"), "preview_subject_masks requires a preview_frame");
  EXPECT_EQ(failure("prepare_subject_masks", R"({"plan":{},"preview_frame":3})"),
            "prepare_subject_masks requires no preview_frame");
  // An unknown key fails the whole input, as does a missing required one in the next check, and
  // both give the general message instead of naming the key.
  EXPECT_EQ(failure("prepare_subject_masks", R"({"plan":{},"frames":3})"), "invalid native mask inputs");
  EXPECT_EQ(failure("generate_subject_video", R"({"prompt":"x"})"), "invalid native subject-video inputs");
  J seven = parsed(kGenerateInputs);
  // An empty list is still well-formed input, so it gets past the shape check and fails on the
  // count, at the lower end of one to six.
  seven["references"] = J::array();
  EXPECT_EQ(failure("generate_subject_video", seven.dump()), "generate_subject_video requires one to six references");
  EXPECT_TRUE(runs().empty()) << "nothing reached the runtime";
}

TEST_F(NativeVideo, PreflightReportsThatBlockAndCommandsThatFail) {
  struct Case {
    std::string command;
    std::string subject_video;
    std::string rule_extra;
    std::string error;
  };
  const std::string mask = R"({"plan":{"k":1},"preview_frame":0})";
  // The rows follow the stages of a command. A non-zero preflight exit is reported before its
  // output is parsed, so the text "x" appears as it is instead of as invalid JSON. A report that
  // parses but does not pass blocks the run and is printed compactly with sorted keys, which is
  // why "why" and "status" swap places; "OK" in capitals does not pass. After the preflight come
  // the run's exit code, with its stderr trimmed, and then its output.
  const std::vector<Case> cases{
      {"preview_subject_masks", R"({"preflight_report":"{\"why\":[1],\"status\":\"OK\"}"})", "",
       R"(ostrel mask preflight blocked: {"status":"OK","why":[1]})"},
      {"generate_subject_video", R"({"preflight_report":"[]"})", "", "ostrel animate preflight blocked: []"},
      {"generate_subject_video", R"({"preflight_report":"{}"})", "", "ostrel animate preflight blocked: {}"},
      {"preview_subject_masks", R"({"preflight_report":"not json"})", "", "ostrel mask preflight returned invalid JSON"},
      {"generate_subject_video", R"({"preflight_report":"x","preflight_exit":1})", "",
       "ostrel video animate preflight failed: x"},
      {"preview_subject_masks", R"({"preflight_report":"x","preflight_exit":1})", "",
       "ostrel video prepare-masks preflight failed: x"},
      {"generate_subject_video", R"({"write_output":false})", R"(,"exit":2)", "ostrel video animate failed: "},
      {"preview_subject_masks", "{}", R"(,"exit":4,"stderr":" broken \n")", "ostrel video prepare-masks failed: broken"},
      {"preview_subject_masks", R"({"mask_result":"nope"})", "", "ostrel mask preparation returned invalid JSON"},
      {"generate_subject_video", R"({"write_output":false})", "", "ostrel animate completed without subject-video.mp4"},
  };
  // The rows share one workspace, so the last row relies on no earlier generate row leaving a
  // subject-video.mp4: they stop at the preflight or have write_output off.
  for (const Case& c : cases) {
    scenario(c.subject_video, c.rule_extra);
    EXPECT_EQ(failure(c.command, c.command == "generate_subject_video" ? kGenerateInputs : mask), c.error)
        << c.subject_video;
  }
  // A directory in the output's place is no video either.
  scenario(R"({"write_output":false})");
  // The path now exists, so a bare existence test would accept it; the command has to see that it
  // is not a file.
  fs::create_directories(ws_ / "subject-video.mp4");
  EXPECT_EQ(failure("generate_subject_video", kGenerateInputs), "ostrel animate completed without subject-video.mp4");
}

TEST_F(NativeVideo, GenerateRunsPreflightThenTheRunWithThePromptAfterTheOptions) {
  // The fake writes down how it parsed its arguments, which shows that the prompt was understood
  // as text and not merely placed last.
  const fs::path parsed_file = dir_ / "parsed.jsonl";
  scenario(R"({"parsed_file":)" + json_string(parsed_file.string()) + "}");
  Result<J> out = run_command("generate_subject_video", kGenerateInputs);
  ASSERT_TRUE(out) << out.error().message();
  const fs::path video = ws_ / "subject-video.mp4";
  EXPECT_EQ(*out, (J{{"schema", "ostrel.subject-video-tool.v1"},
                     {"tool", {{"plugin", "ostrel-subject-video"}, {"command", "generate_subject_video"}, {"status", "succeeded"}}},
                     {"preflight", {{"status", "ok"}}},
                     {"artifacts", {{"items", J::array({{{"name", "subject-video.mp4"}, {"kind", "video"},
                                                         {"label", "Subject video"}, {"path", video.string()}}})}}}}));
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), 44u);  // 42 + "--preflight", "--json"
  // Everything after "--" is positional, so "-x dance" can't be read as an option. The flags that
  // select the preflight must therefore stand before the marker.
  EXPECT_EQ(std::vector<std::string>(all[0].end() - 4, all[0].end()),
            (std::vector<std::string>{"--preflight", "--json", "--", "-x dance"}));
  EXPECT_EQ(std::vector<std::string>(all[1].end() - 3, all[1].end()), (std::vector<std::string>{"--quiet", "--", "-x dance"}));
  const std::string lines = read_text(parsed_file);
  EXPECT_NE(lines.find(R"("texts":["-x dance"])"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"(["--mode","replacement"])"), std::string::npos) << lines;
}

TEST_F(NativeVideo, MaskRunSanitisesTheManifestAndListsItsArtifacts) {
  // Mixes well-formed entries with odd ones: a subject with a numeric id, a subject that is a bare
  // number, corrections with a null, empty or absent path, and artifacts with unusable sizes and
  // hashes.
  const std::string manifest = R"({"zeta":1,"driving_source_path":"/Users/me/d.mp4",)"
                               R"("subjects":[{"id":"hero","reference_image_path":"/Users/me/r.png"},{"id":7},3],)"
                               R"("corrections":[{"painted_mask_path":null},{"painted_mask_path":""},{"x":1}],)"
                               R"("artifacts":[{"path":"./a/b.png","kind":"mask","sha256":"s","byte_count":12},)"
                               R"({"path":"c d.png","byte_count":-1},{"path":"e.png","byte_count":1.5,"sha256":3}]})";
  // The listed files exist by the time the artifacts are checked; without them the command would
  // fail on a missing artifact. The mask result supplies the status for the tool block.
  scenario(R"({"manifest":)" + json_string(manifest) +
           R"(,"files":[{"path":"a/b.png","content":"b"},{"path":"c d.png","content":"c"},{"path":"e.png","content":"e"}],)"
           R"("mask_result":"{\"status\":\"ready\",\"count\":3}"})");
  Result<J> out = run_command("prepare_subject_masks", R"({"plan":{"b":[1],"a":"x"}})");
  ASSERT_TRUE(out) << out.error().message();
  const fs::path art = ws_ / "artifacts";
  // Local paths become relay-asset names. "hero" goes into its reference name, while the numeric
  // id 7 stays in place but the name falls back to "subject", and the path key is added although
  // the input had none. The bare 3 is left alone. For corrections, null stays null and an absent
  // key stays absent, but an empty string is replaced. Artifact entries pass through unchanged,
  // odd values included.
  const J expected_manifest = parsed(
      R"({"zeta":1,"driving_source_path":"relay-asset:driving-video",)"
      R"("subjects":[{"id":"hero","reference_image_path":"relay-asset:reference:hero"},)"
      R"({"id":7,"reference_image_path":"relay-asset:reference:subject"},3],)"
      R"("corrections":[{"painted_mask_path":null},{"painted_mask_path":"relay-asset:painted-correction"},{"x":1}],)"
      R"("artifacts":[{"path":"./a/b.png","kind":"mask","sha256":"s","byte_count":12},)"
      R"({"path":"c d.png","byte_count":-1},{"path":"e.png","byte_count":1.5,"sha256":3}]})");
  EXPECT_EQ((*out)["native_manifest"], expected_manifest);
  // The status "ready" comes from the mask result, unlike the fixed "succeeded" of a generated
  // video.
  EXPECT_EQ((*out)["tool"], (J{{"plugin", "ostrel-subject-video"}, {"command", "prepare_subject_masks"}, {"status", "ready"}}));
  EXPECT_EQ((*out)["preflight"], (J{{"status", "ok"}}));
  const J items = (*out)["artifacts"]["items"];
  // The manifest itself comes first, followed by its three artifacts in their listed order.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (J{{"name", "manifest.json"}, {"kind", "manifest"}, {"label", "Canonical mask manifest"},
                         {"path", (art / "manifest.json").string()}}));
  // The name is made from the listed path with the slashes replaced, so "./a/b.png" becomes
  // "._a_b.png"; the label keeps the original text. byte_count is published as bytes.
  EXPECT_EQ(items[1], (J{{"name", "._a_b.png"}, {"kind", "mask"}, {"label", "./a/b.png"},
                         {"path", (art / "./a/b.png").string()}, {"sha256", "s"}, {"bytes", 12}}));
  // A blank in the name becomes an underscore too, but the path must keep it to find the file.
  // Without a kind the entry is a mask_artifact, and a byte_count of -1 is dropped.
  EXPECT_EQ(items[2], (J{{"name", "c_d.png"}, {"kind", "mask_artifact"}, {"label", "c d.png"},
                         {"path", (art / "c d.png").string()}}));
  // A fractional byte_count and a sha256 that is not a string are left out of the item without
  // failing the command.
  EXPECT_EQ(items[3], (J{{"name", "e.png"}, {"kind", "mask_artifact"}, {"label", "e.png"},
                         {"path", (art / "e.png").string()}}));
  // The file now holds the sanitised manifest, pretty and sorted; the plan went to the runtime so.
  EXPECT_EQ(read_text(art / "manifest.json"), json::to_pretty(expected_manifest));
  EXPECT_EQ(read_text(ws_ / "mask-plan.json"), "{\n  \"a\": \"x\",\n  \"b\": [\n    1\n  ]\n}");
}

TEST_F(NativeVideo, ManifestArtifactsThatEscapeOrAreMissing) {
  fs::create_directories(ws_ / "artifacts");
  // Lets the first entry of the missing-file case pass, so the error has to come from the second
  // one.
  node_test::write_text(ws_ / "artifacts" / "ok.png", "x");
  struct Case {
    std::string manifest;
    std::string error;
  };
  // In "a/../../x" the first ".." only cancels "a" and the second climbs out, so looking at the
  // start of the path is not enough. Absolute paths count as escapes as well. A path of blanks and
  // an entry that is not an object are both treated as having no path.
  const std::vector<Case> cases{
      {R"({"artifacts":[{"path":"../x.png"}]})", "native mask manifest artifact escapes its output directory: ../x.png"},
      {R"({"artifacts":[{"path":"a/../../x"}]})", "native mask manifest artifact escapes its output directory: a/../../x"},
      {R"({"artifacts":[{"path":".."}]})", "native mask manifest artifact escapes its output directory: .."},
      {R"({"artifacts":[{"path":"/etc/hosts"}]})", "native mask manifest artifact escapes its output directory: /etc/hosts"},
      {R"({"artifacts":[{"path":"ok.png"},{"path":"nope.png"}]})", "native mask manifest artifact is missing: nope.png"},
      {R"({"artifacts":[{"path":"  "}]})", "native mask manifest artifact has no path"},
      {R"({"artifacts":[3]})", "native mask manifest artifact has no path"},
      {R"({"artifacts":{}})", "native mask manifest has no artifacts array"},
      {R"([1])", "native mask manifest has no artifacts array"},
  };
  for (const Case& c : cases) {
    Result<std::vector<J>> items = manifest_artifacts(parsed(c.manifest), ws_ / "artifacts");
    ASSERT_FALSE(items) << c.manifest;
    EXPECT_EQ(items.error().message(), c.error);
  }
  Result<std::vector<J>> empty = manifest_artifacts(parsed(R"({"artifacts":[]})"), ws_ / "artifacts");
  ASSERT_TRUE(empty);
  // The one item left is the manifest's own entry, which is listed even when it names no
  // artifacts.
  EXPECT_EQ(empty->size(), 1u);
  // A mask result naming another manifest: read and rewritten there; the first item stays the default.
  const fs::path elsewhere = dir_ / "elsewhere.json";
  // The manifest scripted here is "{}", which has no artifacts array and would fail if it were
  // used, so success shows that the manifest_path of the mask result was followed.
  scenario(R"({"manifest":"{}","mask_result":)" + json_string(J{{"manifest_path", elsewhere.string()}}.dump()) +
           R"(,"files":[]})");
  node_test::write_text(elsewhere, R"({"artifacts":[],"driving_source_path":"/x"})");
  Result<J> out = run_command("prepare_subject_masks", R"({"plan":1})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(read_text(elsewhere), "{\n  \"artifacts\": [],\n  \"driving_source_path\": \"relay-asset:driving-video\"\n}");
  // This mask result carries no status, and none is made up for it.
  EXPECT_EQ((*out)["tool"]["status"], nullptr);
}

TEST_F(NativeVideo, ThroughAToolRunItsArtifactsAreUploadedAndACancelInThePreflightStartsNoRun) {
  node_test::LoopbackHttpServer uploads;
  // The upload address is the base "/up" followed by the artifact's name.
  uploads.on("/up/subject-video.mp4", [](const node_test::RecordedRequest&) {
    return node_test::ServerReply::text(200, R"({"url":"https://cdn.example/v.mp4"})");
  });
  plugins::ToolRunSettings s;
  protocol::ToolRequest r;
  r.plugin = std::string(kPluginName);
  r.command = "generate_subject_video";
  r.inputs = parsed(kGenerateInputs);

  scenario("{}");
  s.runtime = runtime_.runtime();
  // Assigning s.runtime replaces the whole value, work_root included, so work_root has to be set
  // after it. Both steps are repeated after the next scenario(), which pins a different fake.
  s.runtime.work_root = dir_ / "work";
  async::CancelFlag idle;
  auto done = node_test::run_async(plugins::run_tool(s, "nv1", r, uploads.url("/up"), idle.subscribe()));
  ASSERT_TRUE(done && *done) << (done ? done->error().message() : "");
  const auto& output = std::get<plugins::ToolRunOutput>(**done);
  ASSERT_EQ(output.artifacts.size(), 1u);
  EXPECT_EQ(output.artifacts[0].content_type, "video/mp4");
  EXPECT_EQ(output.artifacts[0].kind, "video");
  EXPECT_EQ(output.artifacts[0].url, "https://cdn.example/v.mp4");
  // The published item lacks the local path that the command itself returns; the uploaded address
  // is given in output.artifacts instead.
  EXPECT_EQ(output.run_manifest["artifacts"]["items"][0], (J{{"kind", "video"}, {"label", "Subject video"},
                                                             {"name", "subject-video.mp4"}}));
  EXPECT_EQ(output.summary, (J{{"tool", output.run_manifest["tool"]}}));

  const fs::path pid_file = dir_ / "preflight.pid";
  // The preflight hangs after leaving its pid in a file, which gives the test a fixed point at
  // which to cancel.
  scenario(R"({"preflight_hang":true,"preflight_pid_file":)" + json_string(pid_file.string()) + "}");
  s.runtime = runtime_.runtime();
  s.runtime.work_root = dir_ / "work";
  async::CancelFlag flag;
  // The closure is a named local because the coroutine reaches its captures through it; a
  // temporary would be gone while the coroutine was still suspended.
  const auto body = [&]() -> async::Awaitable<Result<plugins::ToolRunOutcome>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto running = plugins::run_tool(s, "nv2", r, uploads.url("/up"), flag.subscribe());
    async::TaskHandle<Result<plugins::ToolRunOutcome>> task = async::spawn_task(ex, std::move(running));
    // Cancelling before the pid file appears could stop the run before a preflight process exists,
    // and the check that the process ends would have nothing to test.
    const bool appeared = co_await node_test::file_appears(pid_file, 5s);
    EXPECT_TRUE(appeared);
    // Reached even if the file never appeared, since the check above doesn't return, so the run is
    // still told to stop before it is joined.
    flag.cancel();
    auto joining = task.join();
    Result<Result<plugins::ToolRunOutcome>> joined = co_await std::move(joining);
    // The outer result tells whether the join worked, the inner one what the tool run returned; a
    // cancel is expected as a successful inner outcome, not as an error.
    if (!joined) co_return std::move(joined).error();
    co_return std::move(*joined);
  };
  auto out = node_test::run_async(body());
  ASSERT_TRUE(out && *out) << (out ? out->error().message() : "");
  EXPECT_TRUE(std::holds_alternative<plugins::ToolRunCanceled>(**out));
  // Returning early is not enough: the hanging child process must be gone as well.
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(pid_file, 1s), 2s));
  std::size_t preflights = 0;
  std::size_t runs_after = 0;
  for (const auto& argv : runs()) {
    // The flag tells the two kinds of call apart. Only the second fake is counted, so the
    // completed run from the first half does not add to the numbers.
    const bool pre = std::find(argv.begin(), argv.end(), "--preflight") != argv.end();
    preflights += pre ? 1 : 0;
    runs_after += pre ? 0 : 1;
  }
  EXPECT_EQ(preflights, 1u);
  EXPECT_EQ(runs_after, 0u);
  // A cancelled run also has to clear away its own directory under the work root.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "tools" / "nv2"));
}

}  // namespace
}  // namespace node_lib::native_video
