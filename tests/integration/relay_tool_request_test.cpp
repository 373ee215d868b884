// Tool requests through a real relay session: the fake relay sends "tool_request", the fake plugin
// runs, its artifact goes to a loopback upload server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_plugin.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/timer.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using node_test::json_string;
using node_test::run_async;

// Tests set the plugin's behaviour with plugin_rule() before the start, wait for the agent's
// "auth" frame, then send request_frame(). They follow two sides of the run: the frames the relay
// receives and the node:job events the agent records.
class RelayToolRequest : public node_test::AgentSessionTest {
 protected:
  RelayToolRequest() {
    // An artifact is uploaded to upload_url_base plus its file name, so x.png of job t1 arrives at
    // this path. The url in the reply is the one the tool result must carry.
    uploads_.on("/tools/t1/x.png", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, R"({"url":"https://cdn.example/x.png"})", "application/json");
    });
  }

  // `rule` is one JSON object, pasted in unescaped after the rule that answers exactly `manifest
  // --json`. That first rule supplies the manifest in which demo-tool declares its make command.
  void plugin_rule(const std::string& rule) {
    plugin_.set_scenario(R"({"rules":[{"args":["manifest","--json"],"exact":true,"stdout":)" +
                         json_string(node_test::manifest_text({"demo-tool", {"make"}, "1.0", {}})) + "}," + rule + "]}");
  }

  AgentOptions tool_options() const {
    AgentOptions o = options();
    plugins::PluginSearch search;
    // The search environment holds this one variable, which points at the installed fake
    // executable.
    search.env = env::Env::from({{"DEMO_TOOL_BIN", exe_.string()}});
    o.tools.search = search;
    // Kept inside the test's directory so that a test can check that the job's folder is gone
    // afterwards.
    o.runtime.work_root = dir_ / "work";
    return o;
  }

  std::string request_frame(const std::string& client = "") const {
    json frame{{"type", "tool_request"},
               {"tool_id", "t1"},
               {"owner_user_id", "owner-9"},
               {"upload_url_base", uploads_.url("/tools/t1/")},
               {"request", {{"plugin", "demo-tool"}, {"command", "make"}, {"inputs", {{"a", 1}}}}}};
    // An empty client is left out of the frame, and the started event then reports client_id as an
    // empty string, as in kStarted.
    if (!client.empty()) frame["client_id"] = client;
    return frame.dump();
  }

  std::vector<json> job_events() const {
    std::vector<json> out;
    for (const auto& e : events_->events())
      if (e.name == "node:job") out.push_back(e.payload);
    return out;
  }

  node_test::FakePlugin plugin_{dir_ / "plugin-state", "demo", "{}"};
  // Must stay below plugin_, because members are initialised in declaration order and install() is
  // called on that object.
  std::filesystem::path exe_ = plugin_.install(dir_ / "bin" / "demo-tool");
  node_test::LoopbackHttpServer uploads_;
};

// The payload expected for a request without a client. The prompt is plugin and command joined by
// a space; the model is the plugin name alone.
const json kStarted{{"job_id", "t1"}, {"kind", "tool"}, {"state", "started"}, {"client_id", ""},
                    {"prompt", "demo-tool make"}, {"model", "demo-tool"}};

TEST_F(RelayToolRequest, ARunReportsProgressThenItsResultAndFreesTheGate) {
  plugin_rule(R"({"args":["make"],"files":[{"path":"{output_dir}/x.png","content":"PNG!"}],"stdout":)" +
              json_string(R"({"artifacts":{"items":[{"path":"{output_dir}/x.png"}]},"tool":{"n":1}})") + "}");
  // The lambda needs a name that outlives the run: a coroutine reaches its captures through the
  // closure object, which must exist until run_async returns.
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(tool_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(request_frame()));
    json progress = co_await next("tool_progress");
    EXPECT_EQ(progress, (json{{"type", "tool_progress"}, {"tool_id", "t1"}, {"step", 0}, {"total_steps", 1},
                              {"message", "running plugin"}}));
    json result = co_await next("tool_result", 15s);
    EXPECT_EQ(result["tool_id"], "t1");
    EXPECT_EQ(result["owner_user_id"], "owner-9");
    EXPECT_EQ(result["artifacts"].size(), 1u);
    // An empty object replaces a missing or empty artifact list, so the checks below fail with
    // readable values instead of indexing something that is not a filled array.
    json first = result["artifacts"].is_array() && !result["artifacts"].empty() ? result["artifacts"][0] : json::object();
    EXPECT_EQ(first["url"], "https://cdn.example/x.png");
    EXPECT_EQ(first["name"], "x.png");
    // The manifest sent to the relay keeps the artifact item but loses its local path, so
    // {"path":...} becomes {}. The summary drops the artifacts altogether and keeps only the tool
    // part.
    EXPECT_EQ(result["run_manifest"], json::parse(R"({"artifacts":{"items":[{}]},"tool":{"n":1}})"));
    EXPECT_EQ(result["summary"], json::parse(R"({"tool":{"n":1}})"));
    // The gate is read only after the done event, since the arrival of the result frame alone does
    // not show that the job has ended.
    const Status done = co_await until_event(R"(node:job {"job_id":"t1","kind":"tool","state":"done"})");
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_FALSE(gate_.current().busy);
    (void)co_await finish(std::move(running));
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const std::vector<json> jobs = job_events();
  // Stops the test before jobs[0] is read from an empty list.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], kStarted);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "tools" / "t1"));
}

TEST_F(RelayToolRequest, AFailureIsSentAsToolErrorWithItsText) {
  plugin_rule(R"({"args":["make"],"exit":3,"stdout":"boom"})");
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(tool_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(request_frame("client-4")));
    json error = co_await next("tool_error", 15s);
    // The whole frame is compared, so this also checks that client_id is not echoed in the error
    // although the request carried one.
    EXPECT_EQ(error, (json{{"type", "tool_error"}, {"tool_id", "t1"}, {"owner_user_id", "owner-9"},
                           {"error", "plugin demo-tool make failed: boom"}}));
    const Status failed = co_await until_event(R"(node:job {"job_id":"t1","kind":"tool","state":"failed"})");
    EXPECT_TRUE(failed) << failed.error().message();
    (void)co_await finish(std::move(running));
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const std::vector<json> jobs = job_events();
  ASSERT_EQ(jobs.size(), 2u);
  json started = kStarted;
  started["client_id"] = "client-4";
  EXPECT_EQ(jobs[0], started);
}

TEST_F(RelayToolRequest, ACancelEndsTheRunWithoutAnyMessageToTheRelay) {
  const auto pid_file = dir_ / "plugin.pid";
  plugin_rule(R"({"args":["make"],"pid_file":)" + json_string(pid_file.string()) + R"(,"hang":true})");
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(tool_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(request_frame()));
    co_await next("tool_progress");
    // Progress is reported before the process is known to run. The pid file shows that the cancel
    // will meet a live, hanging plugin.
    const bool started = co_await node_test::file_appears(pid_file, 10s);
    EXPECT_TRUE(started);
    EXPECT_TRUE(relay_->send_text(R"({"type":"tool_cancel","tool_id":"t1"})"));
    const Status cancelled = co_await until_event(
        R"(node:job {"job_id":"t1","kind":"tool","model":"demo-tool","prompt":"demo-tool make","state":"canceled"})", 10s);
    EXPECT_TRUE(cancelled) << cancelled.error().message();
    // Gives a late result or error time to reach the relay before its frames are checked below.
    co_await async::sleep_for(300ms);
    EXPECT_FALSE(gate_.current().busy);
    (void)co_await finish(std::move(running));
  };
  ASSERT_TRUE(run_async(body(), 30s));
  for (const auto& f : relay_->frames()) {
    EXPECT_NE(f.type, "tool_result");
    EXPECT_NE(f.type, "tool_error");
  }
  // Cancelling must also end the plugin process: its pid is read within 1 s and it has 2 s to
  // disappear.
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(pid_file, 1s), 2s));
}

}  // namespace
}  // namespace node_lib::agent
