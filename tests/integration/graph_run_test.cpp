// Whole graph jobs: the fake runtime's graph worker as a real child, the bundle, uploads and run
// manifest against a loopback HTTPS relay, jobs without a data policy and local-custody jobs, their
// failures, their cancellation and what they leave on disk.
#include "graph/graph_run.hpp"

#include "fakes/graph_relay.hpp"
#include "support/json_untyped.hpp"
#include "support/queue.hpp"
#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/fake_runtime_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/flag_during_run.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace node_lib::graph {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using node_test::GraphRelay;
using namespace std::chrono_literals;

// Its 11 bytes appear as "size_bytes":11 in the expected manifest, and its digest forms the path
// of the upload status query, so changing the text means changing the literal in the first test.
const std::string kOutput = "hello graph";

// A file that does not exist gives an empty list, because reading from the unopened stream stops
// at once.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Parses just the first line of the worker's record. With no file or an empty one the result is a
// null JSON value, while a malformed line throws.
json record_of(const fs::path& p) {
  const auto lines = lines_of(p);
  return lines.empty() ? json() : json::parse(lines.front());
}

// lstat looks at the entry itself, so a link would show its own mode and not that of its target.
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A test first scripts the fake runtime with worker(), then passes a job to run(), which executes
// it against relay_. Afterwards it compares three traces: the returned result and events, the
// requests the relay recorded, and the files that the processes left under dir_.
class GraphRunTest : public node_test::FakeRuntimeTest {
 protected:
  struct Ran {
    // Starts as an error, so a job cut off by the time limit reads as a failure and not as an
    // empty success.
    Result<GraphRunOutput> result = make_error("the job did not finish");
    std::vector<json> events;
    std::chrono::steady_clock::duration after_cancel{};  // from the flag's rise to the job's end
  };

  // Written by the fake worker. Its existence also serves as the sign that the worker is running,
  // which is why several tests cancel on it.
  fs::path record() const { return dir_ / "worker.jsonl"; }
  // The cancel command and the worker can both write here, so the order of the lines shows which
  // of them acted first.
  fs::path signals() const { return dir_ / "signals.txt"; }
  fs::path private_root() const { return dir_ / "private"; }
  // Where a job without a data policy works; the name comes from the job id "g1". A local-custody
  // job keeps its run under private_root() / "g1" instead.
  fs::path workspace() const { return work_root() / "graphs" / "g1"; }

  GraphEnvironment environment() const {
    GraphEnvironment e;
    e.roots = relay_.roots();
    // Both directories lie under the test's own directory, so a test can check whether the private
    // root was created at all, and with which mode.
    e.env = env::Env::from({{"OSTREL_NODE_GRAPH_CACHE", (dir_ / "cache").string()},
                            {"OSTREL_NODE_PRIVATE_GRAPH_ROOT", private_root().string()}});
    e.publication_log = [](std::string) {};
    return e;
  }

  // What the relay asks for.
  struct GraphJob {
    std::string job_id;
    std::vector<protocol::GraphBundleFile> bundle_files;
    std::string upload_url_base;
    graph_custody::ExecutionPolicy policy;
  };

  // The empty policy is what makes this a job without a data policy.
  GraphJob plain_job() { return GraphJob{"g1", relay_.plain_bundle("g1"), relay_.base(), {}}; }
  // The digest is a parameter so that the refusal test can pass malformed ones.
  GraphJob custody_job(std::string digest = GraphRelay::kRequestDigest) {
    return GraphJob{"g1", relay_.custody_bundle("g1"), relay_.base(),
                    graph_custody::ExecutionPolicy{"local-custody.v1", std::move(digest)}};
  }

  // The worker rule (its "graph_worker" members and further actions) and a cancel command rule.
  void worker(json members, json actions = json::object(), json cancel = json::object()) {
    actions["args"] = {"graph", "worker", "execute"};
    // Added to whatever members a test gives, so record() can be relied on in tests that do not
    // mention it.
    members["record"] = record().string();
    actions["graph_worker"] = std::move(members);
    cancel["args"] = {"graph", "worker", "cancel"};
    // Unless a test supplies its own graph_worker member for it, the cancel command notes "cancel"
    // in the signals file. The tests of the cancel order read that note as the first line.
    if (!cancel.contains("graph_worker")) cancel["graph_worker"] = {{"signals", signals().string()}, {"note", "cancel"}};
    // Pins a new fake on each call, so in a looped test fake_ refers to the one set up last.
    fake_ = &fake(json::array({actions, cancel}).dump());
  }

  // The run files of a job without a data policy whose one output is "a".
  json plain_files(const std::string& extra = "") const {
    // `extra` is raw JSON text that goes into the run record as further members. Nested braces
    // whose items are pairs starting with a string become JSON objects, so this is a list of two
    // objects.
    return json::array({{{"path", "run.json"},
                         {"content", node_test::run_record_text("a", "outputs/a.txt", "text/plain", kOutput, extra)}},
                        {{"path", "outputs/a.txt"}, {"content", kOutput}}});
  }

  json custody_files() const {
    // These four members are what the custody test later expects in the uploaded manifest; the
    // outputs of the record do not appear there.
    const std::string extra = std::string(R"("contract_version": "ostrel/graph-run.v1", "job_id": "g1", )") +
                              R"("graph_fingerprint": ")" + GraphRelay::kFingerprint + R"(", "state": "finished")";
    return json::array({{{"path", "run.json"},
                         {"content", node_test::run_record_text("receipt", "outputs/receipt.json",
                                                                node_test::kReceiptType, node_test::kReceiptContent,
                                                                extra)}},
                        {{"path", "outputs/receipt.json"}, {"content", node_test::kReceiptContent}}});
  }

  // Runs the job; raises its cancel flag once `cancel_when` exists, when given.
  Ran run(GraphJob job, std::optional<fs::path> cancel_when = std::nullopt,
          std::optional<GraphEnvironment> env = std::nullopt) {
    Ran out;
    async::CancelFlag flag;
    // Nothing reads the queue until the job has ended, so it has to be unbounded: with a bounded
    // one the job could get stuck on a full queue.
    auto queue = async::make_unbounded_queue<json>();
    GraphEventSender tx = std::move(queue.first);
    GraphEventReceiver receiver = std::move(queue.second);
    // The captures of a coroutine lambda live in the closure and not in the coroutine's frame.
    // That is why body is a named local, which outlives the run below, and not a temporary.
    const auto body = [&]() -> async::Awaitable<void> {
      auto executing = execute(runtime(), job.job_id, job.bundle_files, job.upload_url_base, job.policy,
                               flag.subscribe(), std::move(tx), env ? *env : environment());
      if (cancel_when) {
        std::chrono::steady_clock::time_point raised;
        // Takes the file and the address of the time point as parameters, since a coroutine copies
        // its parameters into its own frame. `raised` belongs to the enclosing coroutine, which
        // waits for this one's use to be over.
        auto appears = [](fs::path file, std::chrono::steady_clock::time_point* at) -> async::Awaitable<bool> {
          const bool appeared = co_await node_test::file_appears(std::move(file), 10s);
          *at = std::chrono::steady_clock::now();
          co_return appeared;
        };
        auto ready = appears(*cancel_when, &raised);
        // Runs the job together with the wait for the marker file, so the cancel arrives at a
        // known step of the job and not after a guessed delay.
        auto cancelling = node_test::write_flag_when(std::move(executing), std::move(ready), &flag, true);
        out.result = co_await std::move(cancelling);
        // The clock starts when the marker file is seen, just before the flag goes up, so the
        // measured time includes the raising of the flag.
        out.after_cancel = std::chrono::steady_clock::now() - raised;
      } else {
        out.result = co_await std::move(executing);
      }
    };
    // The limit leaves room for the 10 seconds that the marker file may take to appear. If it runs
    // out, out.result still holds its initial error.
    EXPECT_TRUE(node_test::run_async(body(), 40s));
    while (auto e = receiver.try_receive()) out.events.push_back(std::move(*e));
    return out;
  }

  // One relay serves the whole test, so recorded requests, redirects and holds carry over from one
  // case to the next in the looped tests.
  GraphRelay relay_;
  node_test::FakeOstrel* fake_ = nullptr;  // the last one `worker` pinned
};

TEST_F(GraphRunTest, AJobRunsTheWorkerForwardsItsEventsUploadsAndSendsTheManifest) {
  relay_.accept_artifact("a");
  // The keys are deliberately out of order, "zeta" before "alpha" and "b" before "a", so that the
  // sorted manifest below differs from what the worker wrote.
  worker({{"run_files", plain_files(R"("zeta": 1, "alpha": {"b": 1, "a": [true, null]})")},
          {"events", {R"({"type":"node_started","node_id":"n1","z":1,"a":[2]})", "   ", "",
                      R"( [1, "two"] )", R"({"type":"preview_ready","node_id":"n1","artifact":{"path":"nowhere"}})"}},
          {"event_delay_ms", 30}});
  GraphJob job = plain_job();
  std::uint64_t bundle_bytes = 0;
  // Summed here because the job is moved into run() right after.
  for (const auto& f : job.bundle_files) bundle_bytes += f.size_bytes;
  const Ran ran = run(std::move(job));
  ASSERT_TRUE(ran.result) << ran.result.error().message();

  // JSON values are compared, so spacing and key order in these literals do not matter. The five
  // lines written by the worker leave three events: two are blank, and preview_ready is replaced
  // by a diagnostic that does not mention its path.
  const std::vector<json> want_events = {
      json::parse(R"({"a":[2],"node_id":"n1","type":"node_started","z":1})"), json::parse(R"([1,"two"])"),
      json::parse(R"({"message":"Preparing media for delivery","node_id":"n1","type":"node_diagnostic"})")};
  EXPECT_EQ(ran.events, want_events) << "in order, blank lines skipped, media events held back";

  const std::vector<std::vector<std::string>> want_runs = {
      {"graph", "worker", "execute", "--bundle", (workspace() / "bundle").string(), "--run-dir",
       (workspace() / "run").string(), "--json-stream"}};
  EXPECT_EQ(fake_->runs(), want_runs);
  const json rec = record_of(record());
  EXPECT_EQ(rec["executable"], (dir_ / "ostrel").string()) << "the worker is told the runtime's own path";
  // A separate group lets a signal reach the worker's descendants without reaching the test
  // itself.
  EXPECT_EQ(rec["pid"], rec["pgid"]) << "the worker leads a process group of its own";

  const protocol::GraphRunArtifact a{"a", "graph.output", "outputs/a.txt", "text/plain", kOutput.size(),
                                     sha256_hex(kOutput)};
  EXPECT_EQ(ran.result->artifacts, std::vector<protocol::GraphRunArtifact>{a});
  // Exact text, compared below with the body that the relay received. The comparison of parsed
  // values alone would miss a change in spacing or key order.
  const std::string manifest =
      R"({"alpha":{"a":[true,null],"b":1},"outputs":[{"content_type":"text/plain","kind":"graph.output","name":"a",)"
      R"("path":"outputs/a.txt","sha256":")" +
      sha256_hex(kOutput) + R"(","size_bytes":11}],"zeta":1})";
  EXPECT_EQ(ran.result->run_manifest, json::parse(manifest));
  const auto puts = relay_.requests_to("/up/run-manifest");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(puts[0].body, manifest) << "compact, keys sorted";
  EXPECT_EQ(relay_.requests().back().path, "/up/run-manifest") << "the manifest goes last";
  const auto uploads = relay_.requests_to("/up/artifacts/a");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, kOutput);

  const protocol::GraphExecutionMetrics& m = ran.result->metrics;
  EXPECT_EQ(m.bundle_bytes_downloaded, bundle_bytes);
  // Five lines have four gaps between them, and 4 × 30 gives 120 ms. The blank lines count,
  // because the worker writes them as well.
  EXPECT_GE(m.execution_ms, 120u) << "five events 30 ms apart";
  // The total also covers work outside the three measured phases, so it may exceed their sum but
  // not fall below it.
  EXPECT_GE(m.total_ms, m.download_ms + m.execution_ms + m.upload_ms);
  EXPECT_EQ(m.artifact_bytes_uploaded, kOutput.size());
  EXPECT_EQ(m.artifact_parts_uploaded, 1u);
  EXPECT_EQ(m.artifact_bytes_reused, 0u);
  EXPECT_EQ(m.artifact_parts_reused, 0u);
  EXPECT_FALSE(fs::exists(workspace())) << "the job workspace goes with the job";
  EXPECT_EQ(fs::exists(private_root()), false) << "a job without a data policy never touches the private root";
}

TEST_F(GraphRunTest, EveryFailureOfTheWorkerOrTheManifestHasItsTextAndLeavesNoWorkspace) {
  struct Case {
    std::string name;
    json members;
    json actions;
    std::string error;
    // How many events still reach the receiver before the job fails. The good line ahead of the
    // invalid one counts, so that case expects 1.
    std::size_t events = 0;
    unsigned manifest_status = 200;
  };
  // A single string in braces makes a JSON array with one element, which is the list form that
  // "events" has in the other tests.
  const json good_events = {R"({"type":"node_started"})"};
  // Standard error is trimmed before it goes into the message: "\n  the graph broke \n\n" adds ":
  // the graph broke", and blank text adds nothing, not even the colon.
  const std::vector<Case> cases = {
      {"a line that is not JSON", {{"events", {R"({"n":1})", "not json {"}}, {"run_files", plain_files()}},
       json::object(), "graph worker emitted invalid JSON: not json {", 1},
      {"a failing exit with its message",
       {{"run_files", plain_files()}},
       {{"stderr", "\n  the graph broke \n\n"}, {"exit", 3}},
       "ostrel graph worker failed with status exit status: 3: the graph broke"},
      {"a failing exit with blank standard error",
       {{"run_files", plain_files()}},
       {{"stderr", " \n\t"}, {"exit", 2}},
       "ostrel graph worker failed with status exit status: 2"},
      {"a crash", {{"events", good_events}}, {{"signal", 9}}, "ostrel graph worker failed with status signal: 9 (SIGKILL)", 1},
      {"no run record", {{"events", good_events}}, json::object(), "graph worker completed without run.json", 1},
      {"a refused manifest", {{"run_files", plain_files()}}, json::object(),
       "graph run manifest upload failed: 403 Forbidden", 0, 403},
  };
  // Needed by the refused manifest, whose job must get through its artifact upload before it can
  // reach the 403.
  relay_.accept_artifact("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case because the relay keeps its status; the default of 200 undoes what
    // another case chose.
    relay_.set_manifest_status(c.manifest_status);
    worker(c.members, c.actions);
    const Ran ran = run(plain_job());
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().message(), c.error);
    EXPECT_EQ(ran.events.size(), c.events);
    EXPECT_FALSE(fs::exists(workspace()));
  }
}

TEST_F(GraphRunTest, AnUploadRedirectedToPlainHttpSendsNothingThereAndFailsTheJob) {
  // Answers 200 to whatever path is redirected to it, so following the redirect would look like a
  // success and be caught by the checks below.
  node_test::LoopbackHttpServer plain;
  struct Case {
    std::string name;
    bool custody;
    std::string redirected;  // the relay path answered with a redirect to the plain host
    std::string error;
  };
  // The artifacts first: their jobs fail before the manifest, which stays redirected once it is.
  const std::vector<Case> cases = {
      {"an artifact", false, "/up/artifacts/a", "graph artifact upload failed for a: HTTP 307 Temporary Redirect"},
      {"a local-custody receipt", true, "/up/artifacts/receipt",
       "graph artifact upload failed for receipt: HTTP 307 Temporary Redirect"},
      {"the run manifest", false, "/up/run-manifest", "graph run manifest upload failed: 307 Temporary Redirect"},
      {"a local-custody run manifest", true, "/up/run-manifest",
       "graph run manifest upload failed: 307 Temporary Redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated in each case because an earlier one may have redirected this path, and the manifest
    // cases need their artifact uploads to succeed. The redirect is set afterwards so that it
    // takes the place of the acceptance.
    relay_.accept_artifact("a");
    relay_.accept_artifact("receipt");
    plain.on(c.redirected, [](const node_test::RecordedRequest&) { return node_test::ServerReply::text(200, "taken"); });
    relay_.redirect(c.redirected, plain.url(c.redirected));
    // The relay's list grows over the cases. The manifest path is redirected in the last two, so
    // the fourth case already finds a request from the third, and just the difference belongs to
    // this run.
    const std::size_t before = relay_.requests_to(c.redirected).size();
    worker({{"run_files", c.custody ? custody_files() : plain_files()}});
    const Ran ran = run(c.custody ? custody_job() : plain_job());
    ASSERT_FALSE(ran.result) << "a redirected upload reported done";
    EXPECT_EQ(ran.result.error().message(), c.error);
    EXPECT_EQ(relay_.requests_to(c.redirected).size() - before, 1u) << "one attempt, never followed";
    EXPECT_TRUE(plain.requests().empty()) << "nothing went out in clear text";
  }
}

TEST_F(GraphRunTest, AWorkerThatCannotStartFailsTheJob) {
  const Ran ran = run(plain_job());  // no fake pinned: the runtime's path holds nothing
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().message(), "failed to start ostrel graph worker");
  EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(GraphRunTest, CancelAsksTheWorkerFirstThenTerminatesThenKillsItsGroup) {
  // The worker notes SIGTERM but lives on, and "wait" keeps it from finishing by itself, so the
  // job cannot end without going all the way to SIGKILL.
  worker({{"signals", signals().string()}, {"ignore_signals", true}, {"wait", true}});
  // The record appears once the worker has started, so the cancel meets a running process.
  const Ran ran = run(plain_job(), record());
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().message(), "graph job cancelled");

  const auto runs = fake_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"graph", "worker", "cancel", "--run-dir", (workspace() / "run").string(),
                                               "--json"}));
  const auto trace = lines_of(signals());
  // At least three lines: the note of the cancel command, the worker's TERM, and one or more
  // "alive" lines that the worker adds while it outlives the signal.
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "cancel") << "the cancel command runs before any signal";
  EXPECT_EQ(trace[1], "TERM");
  const std::string last = trace.back();
  ASSERT_TRUE(last.starts_with("alive ")) << last;
  // substr(6) skips "alive " with its space, so "alive 150" gives 150. The last such line tells
  // how long the worker went on before it was killed.
  EXPECT_GE(std::stoi(last.substr(6)), 150) << "SIGKILL comes a grace after SIGTERM, not with it";
  const int pid = record_of(record())["pid"].get<int>();
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_FALSE(fs::exists(workspace())) << "a cancelled job leaves no workspace either";
}

TEST_F(GraphRunTest, ACancelDuringAnyRequestOfTheJobEndsItAtOnce) {
  struct Case {
    std::string step;
    std::string path;  // held by the relay
    bool custody;
    bool worker_ran;
  };
  // worker_ran follows from the order of the job: the bundle download and the custody
  // acknowledgement come before the worker, the uploads and the status query after it.
  const std::vector<Case> cases = {
      {"the bundle download", "/bundle/g1/graph.json", false, false},
      {"the custody acknowledgement", "/up/bundle-ack", true, false},
      {"an artifact upload", "/up/artifacts/a", false, true},
      {"the run manifest upload", "/up/run-manifest", false, true},
      // Last: the hold stays on the path for the cases after it.
      {"the upload status query", "/up/artifact-uploads/" + sha256_hex(kOutput), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Makes the artifact path answer again after the case that held it; otherwise the manifest
    // case would get stuck one step too early.
    relay_.accept_artifact("a");
    worker({{"run_files", c.custody ? custody_files() : plain_files()}});
    GraphJob job = c.custody ? custody_job() : plain_job();
    // The pointer difference is the index of the case, which holds because c is a reference into
    // the vector. Each case needs its own marker: a file left by an earlier one would raise the
    // flag before the request had arrived.
    const fs::path arrived = dir_ / ("arrived-" + std::to_string(&c - cases.data()));
    relay_.hold(c.path, arrived.string());
    const Ran ran = run(std::move(job), arrived);
    ASSERT_FALSE(ran.result);
    // Counted from the moment the marker was seen, so the time spent on getting to the held
    // request does not matter.
    EXPECT_LT(ran.after_cancel, 1s) << "the relay's silence is not waited for";
    EXPECT_EQ(ran.result.error().message(), "graph job cancelled");
    EXPECT_EQ(!fake_->runs().empty(), c.worker_ran) << "a job cancelled before its worker never starts it";
    if (!c.custody) EXPECT_FALSE(fs::exists(workspace()));
  }
}

TEST_F(GraphRunTest, WhatTheWorkerLeftInItsGroupIsEndedBeforeItsOutputsAreUploaded) {
  relay_.accept_artifact("a");
  const fs::path left = dir_ / "left.pid";
  // The worker itself exits normally and leaves a grandchild behind in its group, so the job
  // succeeds and the clean-up is the part under test.
  worker({{"run_files", plain_files()}}, {{"grandchild_pid_file", left.string()}});
  const Ran ran = run(plain_job());
  ASSERT_TRUE(ran.result) << ran.result.error().message();
  const int pid = node_test::wait_for_pid_file(left, 5s);
  ASSERT_GT(pid, 0);
  auto gone = node_test::run_async(node_test::holds_within(
      [pid] {
        // Killed: gone, or a zombie its adopter has not reaped yet.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name stands in parentheses and may itself contain ")", so the last one is
        // sought. The state letter is two characters further on: in "42 (sh) Z 1" the bracket is
        // at 6 and the Z at 8.
        const auto close = text.rfind(')');
        // A stream that failed means that the process is gone. The check for npos must come before
        // substr, which would otherwise work from a meaningless position.
        return !stat || close == std::string::npos || text.substr(close + 2, 1) == "Z";
      },
      10s));
  // Says that the wait itself finished; the next line checks whether the condition came true
  // within it.
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone) << "the worker's grandchild " << pid << " outlived the job";
}

TEST_F(GraphRunTest, AWorkerThatClosedItsOutputButRunsOnCanStillBeCancelled) {
  const fs::path closed = dir_ / "closed";
  worker({{"events", {R"({"type":"node_started"})"}}, {"closed_stdout_file", closed.string()}, {"wait", true}});
  // The cancel comes after the worker has closed its standard output, when there are no more
  // events to read. The job must therefore still watch the flag while it waits for the process to
  // exit.
  const Ran ran = run(plain_job(), closed);
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().message(), "graph job cancelled");
  EXPECT_EQ(ran.events.size(), 1u);
  EXPECT_TRUE(node_test::process_ends_within(record_of(record())["pid"].get<int>(), 5s));
  EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(GraphRunTest, AHungCancelCommandIsStoppedAtItsLimitAndTheJobStillEnds) {
  const fs::path cancel_pid = dir_ / "cancel.pid";
  // The rule has no graph_worker member of its own, so worker() adds the usual note; the command
  // then hangs and leaves its pid for the check below.
  worker({{"wait", true}}, json::object(), {{"pid_file", cancel_pid.string()}, {"hang", true}});
  GraphEnvironment env = environment();
  // Long enough for the hung command to start and say so even on a loaded machine under the
  // sanitizers; the limit itself is what ends it.
  env.cancel_limit = 3s;
  const Ran ran = run(plain_job(), record(), env);
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().message(), "graph job cancelled");
  const int pid = node_test::wait_for_pid_file(cancel_pid, 5s);
  ASSERT_GT(pid, 0);
  // Two processes have to be gone: the cancel command that hung, and the worker that it was meant
  // to stop.
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_TRUE(node_test::process_ends_within(record_of(record())["pid"].get<int>(), 5s));
}

// What the worker wrote before its exit is its whole standard error, though a stray it left keeps the
// pipe open: the job goes on with it, and the stray is not signalled.
TEST_F(GraphRunTest, AStrayProcessHoldingStandardErrorDoesNotHoldTheJob) {
  const fs::path stray_pid = dir_ / "stray.pid";
  relay_.accept_artifact("receipt");
  worker({{"stray_stderr_pid_file", stray_pid.string()}, {"run_files", custody_files()}},
         {{"stderr", "worker says hi\n"}});
  const Ran ran = run(custody_job());
  const int stray = node_test::wait_for_pid_file(stray_pid, 5s);
  // Stops the test before the kill calls below: kill with pid 0 addresses the caller's whole
  // process group, which would include the test.
  ASSERT_GT(stray, 0);
  // Signal 0 delivers nothing and just tells whether the process exists.
  EXPECT_EQ(::kill(stray, 0), 0) << "the stray runs on";
  ::kill(stray, SIGKILL);
  EXPECT_TRUE(node_test::process_ends_within(stray, 10s));
  // Asserted after the stray has been killed, because a failure here leaves the test at once and
  // would otherwise leave the stray running.
  ASSERT_TRUE(ran.result) << ran.result.error().message();
  const auto runs = entries(private_root() / "g1");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(node_test::read_text(runs[0] / "run" / "worker.stderr.log"), "worker says hi\n");
  EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(GraphRunTest, ALocalCustodyJobIsAcknowledgedBeforeItsWorkerAndKeepsItsRunPrivate) {
  relay_.accept_artifact("receipt");
  // Atomic because the relay's callback sets it while the job is running, possibly on another
  // thread.
  std::atomic<bool> worker_before_ack{false};
  // Looks for the worker's record at the moment of the acknowledgement. A worker started too early
  // would already have written it.
  relay_.on_acknowledgement([&] { worker_before_ack = fs::exists(record()); });
  worker({{"run_files", custody_files()},
          {"events", {R"({"type":"node_finished","node_id":"n1","sequence":4,"secret":"s3cr3t"})"}}},
         {{"stderr", "worker says hi\n"}});
  const Ran ran = run(custody_job());
  ASSERT_TRUE(ran.result) << ran.result.error().message();

  EXPECT_EQ(relay_.requests_to("/up/bundle-ack").size(), 1u);
  EXPECT_FALSE(worker_before_ack) << "the worker starts only once the relay has acknowledged";
  ASSERT_EQ(ran.events.size(), 1u);
  // A copy, so that created_at, which differs from run to run, can be checked for its type and
  // then removed before the exact comparison.
  json event = ran.events[0];
  EXPECT_TRUE(event["created_at"].is_string());
  event.erase("created_at");
  EXPECT_EQ(event, json::parse(R"({"node_id":"n1","sequence":4,"state":"running","type":"progress"})"));

  const protocol::GraphRunArtifact receipt{"receipt", "graph.output", "outputs/receipt.json", node_test::kReceiptType,
                                           std::string(node_test::kReceiptContent).size(),
                                           sha256_hex(node_test::kReceiptContent)};
  EXPECT_EQ(ran.result->artifacts, std::vector<protocol::GraphRunArtifact>{receipt});
  // Shorter than the worker's run record: the outputs are left out, and the remaining keys are
  // sorted.
  const std::string manifest = std::string(R"({"contract_version":"ostrel/graph-run.v1","graph_fingerprint":")") +
                               GraphRelay::kFingerprint + R"(","job_id":"g1","state":"finished"})";
  EXPECT_EQ(ran.result->run_manifest, json::parse(manifest));
  const auto puts = relay_.requests_to("/up/run-manifest");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, manifest);
  const auto uploads = relay_.requests_to("/up/artifacts/receipt");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, node_test::kReceiptContent);
  EXPECT_EQ(ran.result->metrics.artifact_bytes_uploaded, receipt.size_bytes);
  EXPECT_EQ(ran.result->metrics.artifact_parts_uploaded, 1u);
  EXPECT_TRUE(relay_.requests_to("/up/publications").empty()) << "nothing is published live";

  const auto runs = entries(private_root() / "g1");
  ASSERT_EQ(runs.size(), 1u);
  // The name of the run's directory is not known in advance, so the test takes the single entry
  // found under the job's directory.
  const fs::path run_root = runs[0];
  // 0700 gives access to the owner alone; it is required of the private root as well as of the
  // run's own directory.
  EXPECT_EQ(mode_of(private_root()), 0700u);
  EXPECT_EQ(mode_of(run_root), 0700u);
  EXPECT_TRUE(fs::is_regular_file(run_root / "bundle" / "job.json")) << "the bundle stays";
  EXPECT_EQ(node_test::read_text(run_root / "run" / "worker.stderr.log"), "worker says hi\n");
  EXPECT_EQ(node_test::read_text(run_root / "run" / "outputs" / "receipt.json"), node_test::kReceiptContent);
  EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(GraphRunTest, ALocalCustodyJobIsRefusedBeforeAnyRequest) {
  fs::create_directories(dir_ / "elsewhere");
  struct Case {
    std::string name;
    GraphJob job;
    std::string error;
    bool link = false;
  };
  GraphJob http = custody_job();
  // Replaces the five characters of "https" and leaves the host, port and path as they were.
  http.upload_url_base = relay_.url("/up").replace(0, 5, "http");
  std::vector<Case> cases;
  cases.push_back({"an upload base without TLS", http, "graph bundle URL must use HTTPS"});
  // The digest must be 64 lowercase hex digits: 63 is one too few, and in the next case the length
  // is right but the letters are capitals.
  cases.push_back({"a digest of 63 digits", custody_job(std::string(63, 'd')),
                   "unsupported graph data policy or request digest"});
  cases.push_back({"capital digits", custody_job(std::string(64, 'D')), "unsupported graph data policy or request digest"});
  // Kept last because it creates the private root, whose absence the other cases check.
  cases.push_back({"a linked job directory", custody_job(), "private job directory cannot be a symlink", true});
  worker({{"run_files", custody_files()}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      fs::create_directories(private_root());
      // The job's directory is replaced by a link to a real directory elsewhere, which must still
      // be empty afterwards: nothing may be written through the link before the refusal.
      fs::create_directory_symlink(dir_ / "elsewhere", private_root() / "g1");
    }
    const Ran ran = run(std::move(c.job));
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().message(), c.error);
    EXPECT_TRUE(relay_.requests().empty()) << "no request left the node";
    EXPECT_TRUE(fake_->runs().empty()) << "no worker ran";
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    // The linked case made the private root itself, so its existence says nothing there.
    if (!c.link) {
      EXPECT_FALSE(fs::exists(private_root()));
    }
    worker({{"run_files", custody_files()}});
  }
}

TEST_F(GraphRunTest, ACancelledLocalCustodyJobStillKeepsTheWorkersStandardError) {
  // Unlike in the test of the cancel order, this worker does not ignore signals. It has written
  // its line to standard error before it waits, and the log must hold that line even though the
  // job failed.
  worker({{"signals", signals().string()}, {"wait", true}}, {{"stderr", "before the cancel\n"}});
  const Ran ran = run(custody_job(), record());
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().message(), "graph job cancelled");
  const auto runs = entries(private_root() / "g1");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(node_test::read_text(runs[0] / "run" / "worker.stderr.log"), "before the cancel\n");
  // Index 0 is the note of the cancel command. at() throws if the second line is absent, where []
  // would be undefined.
  EXPECT_EQ(lines_of(signals()).at(1), "TERM");
}

}  // namespace
}  // namespace node_lib::graph
