// Graph requests through a real relay session: the fake relay sends "graph_request", the fake
// runtime's graph worker runs the job against a loopback HTTPS relay, and the test reads the events
// and the closing message, also across the token rule, a duplicate, a cancel and a stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/graph_relay.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using node_test::run_async;

// Twelve bytes. The same string is the worker's output file, the artifact's expected size and the
// expected upload metric, so those checks stay in step when it changes.
const std::string kOutput = "graph output";

// Joins three fakes: the relay that sends the request and collects the graph frames, the HTTPS
// relay that serves the bundle and takes the uploads, and the pinned runtime that plays the
// worker. A test pins its worker first, then starts a session with graph_options().
class RelayGraphRequest : public node_test::AgentSessionTest {
 protected:
  // Written by the fake worker. Its appearance tells a test that the worker has started, and the
  // last test reads the worker's pid from it.
  std::filesystem::path record() const { return dir_ / "worker.jsonl"; }

  // A worker whose run has one output "a", printing `events`; or one that waits to be stopped.
  void worker(json events, bool waits = false) {
    // A finished run as the worker leaves it: the run record names output "a" and the path of its
    // file, and the file itself holds the bytes to upload. Path and content must agree between the
    // two.
    json run_files = json::array(
        {{{"path", "run.json"}, {"content", node_test::run_record_text("a", "outputs/a.txt", "text/plain", kOutput, "")}},
         {{"path", "outputs/a.txt"}, {"content", kOutput}}});
    // The events are printed 20 ms apart, so they reach the session one after another and not as a
    // single block.
    json members{{"record", record().string()}, {"events", std::move(events)}, {"event_delay_ms", 20}};
    // A waiting worker gets no run files: it has no result to offer and ends only when it is
    // stopped.
    if (waits) {
      members["wait"] = true;
    } else {
      members["run_files"] = std::move(run_files);
    }
    // Two commands are matched: the run itself and the separate command that cancels it. The
    // cancel rule has no behaviour of its own beyond being recognised.
    const json rules = json::array({{{"args", {"graph", "worker", "execute"}}, {"graph_worker", members}},
                                    {{"args", {"graph", "worker", "cancel"}}}});
    // Pinning returns a reference to the fake; the pointer only borrows it, so that workers() can
    // read its recorded runs later.
    fake_ = &runtime_.pin(dir_ / "graph-runtime", json{{"rules", rules}}.dump());
  }

  AgentOptions graph_options() const {
    AgentOptions o = options();
    // Work, cache and private folders all lie under the test's own directory, so jobs of different
    // tests do not meet on disk.
    o.runtime.work_root = dir_ / "work";
    o.graphs.roots = graph_relay_.roots();
    // The graph settings come from this fixed pair of variables and not from the environment the
    // tests happen to run in.
    o.graphs.env = env::Env::from({{"OSTREL_NODE_GRAPH_CACHE", (dir_ / "cache").string()},
                                   {"OSTREL_NODE_PRIVATE_GRAPH_ROOT", (dir_ / "private").string()}});
    o.graphs.publication_log = [](std::string) {};
    return o;
  }

  // A policy or token of nullopt leaves its key out of the frame, while an empty string sends the
  // key with an empty value. The private-job test needs both forms.
  json request(const std::string& id, std::optional<std::string> policy = std::nullopt,
               std::optional<std::string> token = std::nullopt) {
    json frame{{"type", "graph_request"},
               {"job_id", id},
               {"owner_user_id", "owner-3"},
               {"bundle_files", json::array()},
               {"upload_url_base", graph_relay_.base()}};
    json files = json::array();
    // The relay makes the bundle for this job id and supplies path, digest and size for each file,
    // so the frame describes exactly what the download will return.
    for (const auto& f : graph_relay_.plain_bundle(id)) {
      files.push_back({{"path", f.path}, {"url", f.url}, {"sha256", f.sha256}, {"size_bytes", f.size_bytes}});
    }
    frame["bundle_files"] = std::move(files);
    if (policy) {
      frame["data_policy"] = *policy;
      // The request digest goes along only when a policy is named; a plain request carries neither
      // key.
      frame["request_sha256"] = node_test::GraphRelay::kRequestDigest;
    }
    if (token) frame["assignment_token"] = *token;
    return frame;
  }

  // The graph frames the relay received, in order.
  std::vector<json> graph_frames() const {
    std::vector<json> out;
    for (const auto& f : relay_->frames()) {
      // The type is optional and must be tested before it is read. The prefix takes in events,
      // results and errors together, so a test sees their order relative to each other.
      if (f.type && f.type->starts_with("graph_")) out.push_back(json::parse(f.data));
    }
    return out;
  }
  // Worker runs (the session runs the runtime for other things too).
  std::size_t workers() const {
    std::size_t n = 0;
    // The length is checked before the second and third argument are read, because other runtime
    // calls can be shorter.
    for (const auto& argv : fake_->runs()) n += argv.size() > 2 && argv[1] == "worker" && argv[2] == "execute" ? 1 : 0;
    return n;
  }

  node_test::GraphRelay graph_relay_;
  // Null until a test pins its runtime, and workers() reads through it without a check, so pinning
  // has to come first.
  node_test::FakeOstrel* fake_ = nullptr;
};

TEST_F(RelayGraphRequest, EveryEventPrecedesTheResultAndNoTokenKeyAppearsWhenNoneCame) {
  // The upload of "a" has to be announced to the HTTPS relay before the job starts; the worker set
  // up next produces exactly that output.
  graph_relay_.accept_artifact("a");
  worker({R"({"type":"node_started","node_id":"n1"})", R"({"type":"node_progress","node_id":"n1","value":0.5})",
          R"({"type":"node_done","node_id":"n1"})"});
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(graph_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(request("g1").dump()));
    // Waiting for the closing message is enough: the events come before it on the same connection,
    // and the index checks after the run prove that they did.
    const json result = co_await next("graph_result", 20s);
    EXPECT_FALSE(result.is_null());
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 40s));
  const std::vector<json> frames = graph_frames();
  // Three events and one result. An ASSERT, since frames[3] is read below.
  ASSERT_EQ(frames.size(), 4u);
  const std::vector<std::string> types = {"node_started", "node_progress", "node_done"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(frames[i]["type"], "graph_event");
    EXPECT_EQ(frames[i]["job_id"], "g1");
    EXPECT_EQ(frames[i]["owner_user_id"], "owner-3");
    // The worker's event sits unchanged under "event", while the job and owner ids are put around
    // it by the node.
    EXPECT_EQ(frames[i]["event"]["type"], types[i]);
    // The request had no token, so the key must be missing altogether and not be sent as null or
    // empty.
    EXPECT_FALSE(frames[i].contains("assignment_token"));
  }
  const json& result = frames[3];
  EXPECT_EQ(result["type"], "graph_result");
  EXPECT_EQ(result["owner_user_id"], "owner-3");
  EXPECT_FALSE(result.contains("assignment_token"));
  ASSERT_EQ(result["artifacts"].size(), 1u);
  EXPECT_EQ(result["artifacts"][0]["name"], "a");
  EXPECT_EQ(result["artifacts"][0]["size_bytes"], kOutput.size());
  EXPECT_EQ(result["run_manifest"]["outputs"][0]["path"], "outputs/a.txt");
  EXPECT_EQ(result["metrics"]["artifact_bytes_uploaded"], kOutput.size());
  // The whole list is compared, so a second closing event would fail it. Only the start carries a
  // client id, which is empty for a job that came from the relay.
  EXPECT_EQ(events_->payloads("node:job"),
            (std::vector<json>{{{"job_id", "g1"}, {"kind", "graph"}, {"state", "started"}, {"client_id", ""}},
                               {{"job_id", "g1"}, {"kind", "graph"}, {"state", "done"}}}))
      << "one closing node:job event";
  // The job has given the device back by the time the session is over.
  EXPECT_FALSE(gate_.current().busy);
}

TEST_F(RelayGraphRequest, APrivateJobNeedsATokenAndFailsWithTheFixedCodeOnly) {
  worker(json::array());
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(graph_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // The two ways to lack a token: present but empty for p1, absent for p2. Both must be refused
    // before the job does any work.
    EXPECT_TRUE(relay_->send_text(request("p1", "local-custody.v1", "").dump()));
    EXPECT_TRUE(relay_->send_text(request("p2", "local-custody.v1").dump()));
    const Status refused = co_await until_event(
        R"(node:log {"level":"error","message":"private graph assignment token is required"})");
    EXPECT_TRUE(refused) << refused.error().message();
    // The same id with a token is accepted; the policy the execution refuses reports the code alone.
    EXPECT_TRUE(relay_->send_text(request("p1", "other-policy.v9", "tok-1").dump()));
    const json error = co_await next("graph_error", 20s);
    // Compared as a whole object: the error holds the fixed code and not the reason, and the token
    // that came with the request is sent back with it.
    EXPECT_EQ(error, (json{{"type", "graph_error"},
                           {"job_id", "p1"},
                           {"owner_user_id", "owner-3"},
                           {"assignment_token", "tok-1"},
                           {"error", "GRAPH_EXECUTION_FAILED"}}));
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 40s));
  std::size_t refusals = 0;
  // The wait in the body is met by the first refusal it sees, so the number of refusals is counted
  // here from the full log.
  for (const auto& line : logs()) refusals += line == "error private graph assignment token is required" ? 1 : 0;
  EXPECT_EQ(refusals, 2u) << "an empty token and a missing one";
  EXPECT_EQ(graph_frames().size(), 1u) << "nothing was sent for the refused requests";
  EXPECT_EQ(workers(), 0u) << "no worker ran";
}

TEST_F(RelayGraphRequest, ADuplicateIsRefusedAndTheRunningJobIsCancelledByItsOwnMessage) {
  // The worker waits, so the first g2 is certain to be running still when the second arrives.
  worker({R"({"type":"node_started","node_id":"n1"})"}, true);
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(graph_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(request("g2").dump()));
    // The record shows that the worker process is up. Sending the cancel earlier would test a job
    // that is still being prepared.
    const bool started = co_await node_test::file_appears(record(), 15s);
    EXPECT_TRUE(started) << "the worker did not start";
    EXPECT_TRUE(relay_->send_text(request("g2").dump()));
    // The duplicate is answered in the node's log only; the relay gets nothing for it, as the
    // count of closing frames confirms.
    const Status refused =
        co_await until_event(R"(node:log {"level":"error","message":"graph job g2 is already running"})");
    EXPECT_TRUE(refused) << refused.error().message();
    EXPECT_TRUE(relay_->send_text(R"({"type":"graph_cancel","job_id":"g2"})"));
    const json error = co_await next("graph_error", 20s);
    EXPECT_EQ(error["error"], "graph job cancelled");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 40s));
  std::size_t closing = 0;
  // Whatever is not an event closes a job, so a result and an error both count and the one message
  // awaited above must be the only one.
  for (const auto& f : graph_frames()) closing += f["type"] != "graph_event" ? 1 : 0;
  EXPECT_EQ(closing, 1u) << "the duplicate got no answer";
  EXPECT_EQ(workers(), 1u);
  EXPECT_FALSE(gate_.current().busy);
}

TEST_F(RelayGraphRequest, AStopWhileTheJobWaitsForTheDeviceEndsTheSessionAndAnswersTheJob) {
  worker(json::array());
  // Set inside the body and checked after it, because the body's view of the job ends with the
  // session.
  bool held = false;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(graph_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // The test takes the device first, under another job id, so that g3 can get no further than
    // the queue for it.
    auto holding = gate_.acquire("relay", "other-job");
    work_gate::WorkPermit permit = co_await std::move(holding);
    EXPECT_TRUE(relay_->send_text(request("g3", std::nullopt, "tok-3").dump()));
    // A frame still unread when the stop comes is never routed: the refused duplicate shows that the
    // job is in the session before the stop, however long the request took to arrive.
    EXPECT_TRUE(relay_->send_text(request("g3", std::nullopt, "tok-3").dump()));
    const Status registered =
        co_await until_event(R"(node:log {"level":"error","message":"graph job g3 is already running"})");
    EXPECT_TRUE(registered) << registered.error().message();
    // This wait is meant to time out. The text has to match the event as it is printed, with its
    // keys in alphabetical order, which is why "client_id" comes first here but last in the
    // payloads below.
    const Status started =
        co_await until_event(R"(node:job {"client_id":"","job_id":"g3","kind":"graph","state":"started"})", 300ms);
    held = !started.ok();  // the job reports its start only once it has the device or is stopped
    // The permit is still held while the session ends. If it were released earlier, the job could
    // get the device and start a worker instead of being stopped in the queue.
    const bool finished = co_await finish(std::move(running), true, 10s);
    EXPECT_TRUE(finished) << "the stop does not hang on the waiting job";
    permit.release();
  };
  ASSERT_TRUE(run_async(body(), 40s));
  EXPECT_TRUE(held);
  const std::vector<json> frames = graph_frames();
  // The refused duplicate adds no frame; the only answer is the error that ends the waiting job.
  ASSERT_EQ(frames.size(), 1u);
  // The token is sent back on this path too, although the job never got as far as running.
  EXPECT_EQ(frames[0], (json{{"type", "graph_error"},
                             {"job_id", "g3"},
                             {"owner_user_id", "owner-3"},
                             {"assignment_token", "tok-3"},
                             {"error", "graph job cancelled"}}));
  EXPECT_EQ(workers(), 0u) << "nothing ran without the device";
  EXPECT_FALSE(gate_.current().busy);
  // The job never had the device, yet its start is still reported when it is stopped, so whoever
  // follows the events sees a matching pair.
  EXPECT_EQ(events_->payloads("node:job"),
            (std::vector<json>{{{"job_id", "g3"}, {"kind", "graph"}, {"state", "started"}, {"client_id", ""}},
                               {{"job_id", "g3"}, {"kind", "graph"}, {"state", "canceled"}}}))
      << "a start, then its one end";
}

TEST_F(RelayGraphRequest, AJobCutOffWhileItsCancelCommandRunsTakesTheWorkersWholeGroupWithIt) {
  // Each file holds the pid of one process. They outlive the session, which lets the checks after
  // the run ask whether those processes are really gone.
  const std::filesystem::path grandchild_file = dir_ / "grandchild.pid";
  const std::filesystem::path cancel_file = dir_ / "cancel.pid";
  // The worker leaves a process in its group and waits; its cancel command never ends.
  const json rules = json::array(
      {{{"args", {"graph", "worker", "execute"}},
        {"grandchild_pid_file", grandchild_file.string()},
        {"graph_worker", {{"record", record().string()}, {"wait", true}}}},
       {{"args", {"graph", "worker", "cancel"}}, {"pid_file", cancel_file.string()}, {"hang", true}}});
  fake_ = &runtime_.pin(dir_ / "graph-runtime", json{{"rules", rules}}.dump());
  // Takes over every setting of the other tests; only the grace period differs.
  AgentOptions o = graph_options();
  o.timings.job_grace = 1s;  // far shorter than the cancel command's own limit
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(request("g4").dump()));
    // The cancel needs a running worker to act on, so the test waits for the record first.
    const bool started = co_await node_test::file_appears(record(), 15s);
    EXPECT_TRUE(started) << "the worker did not start";
    // The relay's cancel starts the worker's cancel command; only once that command runs does the
    // session end, and the job's grace runs out while the command hangs. (A grace that starts with
    // the cancel itself can run out on a loaded machine before the command has even started.)
    EXPECT_TRUE(relay_->send_text(R"({"type":"graph_cancel","job_id":"g4"})"));
    const bool cancelling = co_await node_test::file_appears(cancel_file, 15s);
    EXPECT_TRUE(cancelling) << "the cancel command did not start";
    // The limit of 15 s is well above the 1 s grace: the session has to end by cutting the job off
    // and not by waiting for a command that never returns.
    const bool finished = co_await finish(std::move(running), true, 15s);
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 40s));
  const int cancel_command = node_test::wait_for_pid_file(cancel_file, 5s);
  const int grandchild = node_test::wait_for_pid_file(grandchild_file, 5s);
  // Zero or less means that no pid was read, and then nothing may be probed or signalled.
  const bool grandchild_gone = grandchild > 0 && node_test::process_ends_within(grandchild, 5s);
  // Clears up a process that survived, ahead of the ASSERTs that may leave the test early. The
  // check for a positive pid matters: kill() with 0 signals the test's own process group, and with
  // -1 every process it may reach.
  if (grandchild > 0 && !grandchild_gone) ::kill(grandchild, SIGKILL);
  ASSERT_GT(cancel_command, 0) << "the job was cut off during its cancel command";
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(grandchild_gone) << "the worker's group outlived its job";
  EXPECT_TRUE(node_test::process_ends_within(cancel_command, 5s));
  std::ifstream recorded(record());
  // Shadows the fixture's worker() from here on; it holds the first JSON value of the record,
  // which includes the worker's pid.
  json worker;
  recorded >> worker;
  EXPECT_TRUE(node_test::process_ends_within(worker.value("pid", 0), 5s));
  // Only the last job event matters here: being cut off still ends the job as canceled and not as
  // failed.
  EXPECT_EQ(events_->payloads("node:job").back(), (json{{"job_id", "g4"}, {"kind", "graph"}, {"state", "canceled"}}));
  EXPECT_FALSE(gate_.current().busy);
}

}  // namespace
}  // namespace node_lib::agent
