// Generation jobs end to end: "job" frames into a real relay session, the fake runtime generating, the
// output uploaded to a loopback server, and what the relay and the page see of each road.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <signal.h>

#include "agent/generation_job.hpp"
#include "agent/run_agent.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/net/http_client.hpp"
#include "support/base64.hpp"
#include "support/timer.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/pool_hold.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::RecordedRequest;
using node_test::ServerReply;
using node_test::run_async;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kReply[] = R"({"image_url":"https://cdn.test/i","media_url":"https://cdn.test/m"})";
constexpr char kServed[] = "https://cdn.test/m";

// A test pins a scripted runtime with fake(), takes job_options(), sends a job_frame() and then
// reads the outcome from several sides: frames at the relay, node:job events on the page, requests
// at the upload server, the gate and the work directory. fake() comes before job_options(), which
// copies the runtime settings. Tests that need no step in the middle of a job use run_one(); the
// others write their own coroutine around start() and finish().
class GenerationJobs : public node_test::AgentSessionTest {
 protected:
  GenerationJobs() {
    server_.on("/up", [](const RecordedRequest&) { return ServerReply::text(201, kReply, "application/json"); });
    // The body still holds usable URLs, so a job sent here can fail on the status alone.
    server_.on("/500", [](const RecordedRequest&) { return ServerReply::text(500, kReply); });
    server_.on("/null", [](const RecordedRequest&) { return ServerReply::text(200, R"({"media_url":null})"); });
    // With no answer at all, the upload ends by the stall limit or by the session's end, whichever
    // the test arranges.
    server_.on("/silent", [](const RecordedRequest&) { return ServerReply::silence(); });
    // The delay leaves 1.5 s in which an upload is under way and a cancel can arrive. It stays
    // well under the default stall limit of 5 s, so the upload itself still succeeds.
    server_.on("/slow", [](const RecordedRequest&) {
      ServerReply r = ServerReply::text(200, kReply);
      r.delay = 1500ms;
      return r;
    });
  }

  // The fake runtime with JSON-progress image help, no resident video session and `rules` (JSON
  // objects, comma-separated) before the fallback that echoes every generation.
  node_test::FakeOstrel& fake(const std::string& rules = "") {
    // The help answers stand ahead of `rules`, and the image one is marked exact: a test's rule
    // for "image generate" is meant for real runs and must not answer the help call. The comma is
    // added only when there are rules, because a stray one would break the JSON.
    const std::string s = R"({"rules":[{"args":["image","generate","--help"],"exact":true,)"
                          R"("stdout":"Usage: [--progress-json]\n"},)"
                          R"({"args":["video","session","--help"],"stdout":"--model M\n"},)" +
                          (rules.empty() ? "" : rules + ",") + R"({"generate_echo":{}}]})";
    return runtime_.pin(dir_ / "runtime", s);
  }

  // `stall` decides what ends an upload that gets no answer. A short one (300ms) makes the timeout
  // itself the outcome; a long one (30s) keeps the timeout out of the way so that the session's
  // end comes first.
  AgentOptions job_options(std::chrono::milliseconds stall = 5s) const {
    AgentOptions o = options();
    o.runtime = runtime_.runtime();
    o.runtime.work_root = work_;
    o.upload_limits.connect = 5s;
    o.upload_limits.stall = stall;
    return o;
  }

  // A path starting with "/" is taken on the fixture's upload server; anything else is used as a
  // whole URL. `more` lands inside the request object and has to start with a comma. Passing it
  // replaces the default text, so such a job has no steps or seed unless it names them again. The
  // strings are pasted in unescaped, so ids and kinds must already be valid JSON text.
  std::string job_frame(const std::string& id, const std::string& kind, const std::string& upload_path,
                        bool direct = false, const std::string& more = R"(,"steps":3,"seed":42)") const {
    const std::string url = upload_path.starts_with("/") ? server_.url(upload_path) : upload_path;
    return R"({"type":"job","job_id":")" + id + R"(","lease_id":"lease-9","client_id":"client-1",)" +
           R"("owner_user_id":"user-1","upload_url":")" + url + R"(","direct_image":)" + (direct ? "true" : "false") +
           R"(,"request":{"kind":")" + kind + R"(","prompt":"a cat","width":64,"height":64)" + more + "}}";
  }

  // Every frame of `type` the relay got, as JSON.
  std::vector<json> frames_of(const std::string& type) const {
    // Frames keep the order in which the relay lists them, which is why tests can compare whole
    // sequences or take back() as the newest.
    std::vector<json> out;
    for (const auto& f : relay_->frames()) {
      if (f.type == type) out.push_back(f.json());
    }
    return out;
  }
  std::vector<json> progress_of(const std::string& id) const {
    std::vector<json> out;
    for (const json& p : frames_of("progress")) {
      if (p.value("job_id", "") == id) out.push_back(p);
    }
    return out;
  }
  std::vector<json> job_events() const {
    std::vector<json> out;
    for (const auto& e : events_->events()) {
      if (e.name == "node:job") out.push_back(e.payload);
    }
    return out;
  }
  // Counts real generations and leaves out the help call: a run of "image generate --help" has
  // "generate" second but "--help" third, so it is skipped. The size check comes first because
  // shorter commands have no third word to look at.
  std::size_t generate_runs(node_test::FakeOstrel& f) const {
    const auto runs = f.runs();
    return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [](const auto& r) {
      return r.size() > 2 && r[1] == "generate" && r[2] != "--help";
    }));
  }
  // Until the upload server has seen `count` requests (bounded).
  async::Awaitable<bool> uploads_seen(std::size_t count) {
    // 500 rounds of 10 ms give up after roughly 5 s. A request counts before it is answered, which
    // lets a test act while its upload is still in flight.
    for (int i = 0; i < 500; ++i) {
      if (server_.requests().size() >= count) co_return true;
      auto pause = async::sleep_for(10ms);
      co_await std::move(pause);
    }
    co_return false;
  }

  // Until the page has seen the end event of the newest job `id` (bounded).
  async::Awaitable<bool> until_job_end(std::string id) {
    // Looks at the newest event alone, so an earlier job's end cannot satisfy the wait, and a
    // "started" event for the same id keeps it going. Any other state counts as the end, leaving
    // it to the caller to check which one it was. `id` is taken by value because the coroutine
    // still needs it after suspending, when a caller's temporary might be gone.
    for (int i = 0; i < 500; ++i) {
      const auto events = job_events();
      if (!events.empty() && events.back().value("job_id", "") == id && events.back().value("state", "") != "started") {
        co_return true;
      }
      auto pause = async::sleep_for(10ms);
      co_await std::move(pause);
    }
    co_return false;
  }

  // Cancels image job `id` and returns its result once the page has seen it end "canceled".
  async::Awaitable<json> cancel_image_job(std::string id) {
    // The result is awaited before the event. Returning only after both means a caller can check
    // the gate, the events and the files without racing the end of the job.
    EXPECT_TRUE(relay_->send_text(R"({"type":"cancel","job_id":")" + id + R"("})"));
    json result = co_await next("result", 10s);
    const Status ended =
        co_await until_event(R"(node:job {"job_id":")" + id + R"(","kind":"image","state":"canceled"})");
    EXPECT_TRUE(ended) << ended.error().message();
    co_return result;
  }

  // Runs one job frame in a fresh session and returns its result (null when none came).
  json run_one(const std::string& frame, AgentOptions o) {
    json result;
    // The coroutine reads its captures through this lambda object, so the lambda is a named local
    // that outlives run_async(), not a temporary. Checks inside are EXPECT_ and not ASSERT_, since
    // the latter expand to a plain return, which a coroutine does not allow.
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(o, config());
      Running running = co_await std::move(starting);
      co_await next("auth");
      EXPECT_TRUE(relay_->send_text(frame));
      result = co_await next("result", 15s);
      // The result frame can reach the relay before the page has seen the job's end event. Waiting
      // here, ahead of finish(), lets tests compare job_events() as soon as run_one() returns.
      const bool ended = co_await until_job_end(result.value("job_id", ""));
      EXPECT_TRUE(ended);
      const bool finished = co_await finish(std::move(running));
      EXPECT_TRUE(finished);
    };
    EXPECT_TRUE(run_async(body(), 40s));
    return result;
  }

  node_test::LoopbackHttpServer server_;
  // dir_ comes from the base class and is already built when this initializer runs. The directory
  // is kept apart from the test's own scripts and pid files in dir_, so an empty work_ means that
  // the job left nothing.
  fs::path work_ = dir_ / "work";
};

TEST_F(GenerationJobs, AnImageJobReportsEachStepThenTheUploadedUrlWithTheGateAroundIt) {
  // Four progress lines with "1/3" twice should give three reports, so a repeated step is not sent
  // again. The raw strings use the delimiter x because text such as (1/3)" contains the two
  // characters that would close a plain raw string.
  node_test::FakeOstrel& f =
      fake(R"x({"args":["image","generate"],"stderr_lines":["Generating (1/3)","Generating (1/3)",)x"
           R"x("Generating (2/3)","Generating (3/3)"],"generate_echo":{}})x");
  const json result = run_one(job_frame("job-1", "image", "/up"), job_options());
  ASSERT_TRUE(result.is_object());
  // The whole object is compared, so an unexpected extra key fails as well. The run time varies,
  // so the expectation borrows it from the result. If the key were missing, the expected side
  // would hold a null that the result lacks, and the comparison would still fail.
  EXPECT_EQ(result, (json{{"type", "result"},
                          {"job_id", "job-1"},
                          {"lease_id", "lease-9"},
                          {"owner_user_id", "user-1"},
                          {"success", true},
                          {"image_url", kServed},
                          {"media_url", kServed},
                          {"content_type", "image/png"},
                          {"output_kind", "image"},
                          {"seed", 42},
                          {"generation_time_ms", result.value("generation_time_ms", json())}}));
  EXPECT_TRUE(result["generation_time_ms"].is_number_unsigned());

  // The leading {0, 3} is the opening report, sent before the runtime has printed a step. The -1
  // defaults make a missing field stand out from a real step 0.
  std::vector<std::pair<int, int>> steps;
  for (const json& p : progress_of("job-1")) {
    EXPECT_EQ(p.value("lease_id", ""), "lease-9");
    EXPECT_FALSE(p.contains("preview_base64"));
    steps.emplace_back(p.value("step", -1), p.value("total_steps", -1));
  }
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  // Busy for the job while it ran, online again after it.
  std::vector<std::string> availability;
  for (const json& a : frames_of("availability_update")) {
    availability.push_back(a.value("status", "") + " " + a.value("current_job_id", "") + " " + a.value("source", ""));
  }
  // The "online" entry has two spaces because no job id stands between the status and the source.
  // An update that still named job-1 after the end would break the match.
  EXPECT_EQ(availability, (std::vector<std::string>{"busy job-1 relay", "online  node"}));
  EXPECT_FALSE(gate_.current().busy);

  // The start event describes the request, with a null model because the frame names none. The end
  // event carries just the id, the kind and the state.
  EXPECT_EQ(job_events(), (std::vector<json>{{{"job_id", "job-1"},
                                              {"kind", "image"},
                                              {"state", "started"},
                                              {"client_id", "client-1"},
                                              {"prompt", "a cat"},
                                              {"model", nullptr}},
                                             {{"job_id", "job-1"}, {"kind", "image"}, {"state", "done"}}}));

  const auto uploads = server_.requests();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].header("Content-Type"), "image/png");
  EXPECT_FALSE(uploads[0].header("Authorization").has_value()) << "no credentials with an upload";
  EXPECT_EQ(uploads[0].body, "image generate output");
  EXPECT_EQ(generate_runs(f), 1u);
  EXPECT_TRUE(fs::is_empty(work_)) << "the delivered output leaves the work directory";
}

TEST_F(GenerationJobs, ADirectImageComesInlineAsBase64WithoutAnUpload) {
  fake();
  // The id contains a slash, so it cannot serve unchanged as a single file name in the work
  // directory. An upload URL is given although it must go unused, and `more` drops the default
  // steps and seed, which is why the result has no seed and the progress total falls back to one.
  const json result = run_one(job_frame("job/2", "image", "/up", true, R"(,"input_image_data":"aGk=")"), job_options());
  ASSERT_TRUE(result.is_object());
  const std::string data = base64::encode("image generate output");
  EXPECT_EQ(result.value("image_data", ""), data);
  EXPECT_EQ(result.value("media_data", ""), data);
  EXPECT_FALSE(result.contains("image_url"));
  EXPECT_FALSE(result.contains("media_url"));
  EXPECT_FALSE(result.contains("seed"));
  EXPECT_EQ(result.value("success", false), true);
  EXPECT_EQ(result.value("content_type", ""), "image/png");
  EXPECT_TRUE(server_.requests().empty());
  const auto progress = progress_of("job/2");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].value("total_steps", 0), 1) << "no steps asked: one";
  EXPECT_TRUE(fs::is_empty(work_)) << "neither the output nor the input image stays";
}

// One progress frame is expected per job, the opening one, and its total comes from the requested
// steps. The URL appears under image_url too, even though the output is not an image.
TEST_F(GenerationJobs, MusicAndVideoAreUploadedWithTheirTypesAndSendNoFurtherProgress) {
  struct Case {
    std::string kind, content_type, body;
    bool direct;
  };
  const std::vector<Case> cases{{"music", "audio/wav", "music generate output", false},
                                {"video", "video/mp4", "video generate output", true}};  // direct is for images only
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fake();
    // The upload server lives through both rounds and keeps its requests, so the second round has
    // to be measured against the count before it.
    const std::size_t before = server_.requests().size();
    const std::string id = c.kind + "-1";
    const json result = run_one(job_frame(id, c.kind, "/up", c.direct, R"(,"steps":5,"duration_seconds":2.0)"),
                                job_options());
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("success", false), true) << result.dump();
    EXPECT_EQ(result.value("image_url", ""), kServed);
    EXPECT_EQ(result.value("media_url", ""), kServed);
    EXPECT_FALSE(result.contains("image_data"));
    EXPECT_EQ(result.value("content_type", ""), c.content_type);
    EXPECT_EQ(result.value("output_kind", ""), c.kind);
    const auto progress = progress_of(id);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].value("total_steps", 0), 5);
    const auto uploads = server_.requests();
    ASSERT_EQ(uploads.size(), before + 1);
    EXPECT_EQ(uploads.back().header("Content-Type"), c.content_type);
    EXPECT_EQ(uploads.back().body, c.body);
    EXPECT_TRUE(fs::is_empty(work_)) << "the delivered output leaves the work directory";
  }
}

TEST_F(GenerationJobs, AMusicJobIsNotCancellable) {
  // The 400 ms sleep keeps the run alive long enough for the cancel to arrive while it is still
  // generating.
  fake(R"({"args":["music","generate"],"sleep_ms":400,"generate_echo":{}})");
  json result;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(job_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(job_frame("m-1", "music", "/up")));
    // The opening progress shows that the job is under way, so the cancel that follows meets a
    // running job and not one still to begin.
    co_await next("progress");
    EXPECT_TRUE(relay_->send_text(R"({"type":"cancel","job_id":"m-1"})"));
    result = co_await next("result", 10s);
    const Status ended = co_await until_event(R"(node:job {"job_id":"m-1","kind":"music","state":"done"})");
    EXPECT_TRUE(ended) << ended.error().message();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(result.value("success", false), true) << result.dump();
  // Success alone would also fit a cancel that got lost. The log line proves that it arrived and
  // that the job went on regardless.
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info cancel requested for m-1"), lines.end());
}

TEST_F(GenerationJobs, AJobCancelledWhileAnotherHoldsTheGateNeverTakesIt) {
  node_test::FakeOstrel& f = fake();
  // The test takes the gate before the session starts and keeps the permit until it returns, so
  // job-q can at no point get hold of it.
  std::optional<work_gate::WorkPermit> held = gate_.try_acquire(work_gate::kSourceRelay, "other-job");
  ASSERT_TRUE(held.has_value());
  json result;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(job_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(job_frame("job-q", "image", "/up", false, R"(,"steps":30)")));
    // It waits for the gate; nothing is reported before it has it or is cancelled.
    auto waiting = async::sleep_for(300ms);
    // 300 ms is long enough for a job that wrongly skipped the gate to show itself by an event, a
    // progress frame or a changed gate owner.
    co_await std::move(waiting);
    EXPECT_TRUE(job_events().empty());
    EXPECT_TRUE(progress_of("job-q").empty());
    EXPECT_EQ(gate_.current().job_id, "other-job");
    result = co_await cancel_image_job("job-q");
    EXPECT_EQ(gate_.current().job_id, "other-job");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // The exact comparison also shows what is absent: no content type, seed or run time, since
  // nothing was generated.
  EXPECT_EQ(result, (json{{"type", "result"},
                          {"job_id", "job-q"},
                          {"lease_id", "lease-9"},
                          {"owner_user_id", "user-1"},
                          {"success", false},
                          {"output_kind", "image"},
                          {"error", "image generation cancelled"}}));
  // Still the opening progress, then the result.
  const auto progress = progress_of("job-q");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].value("step", -1), 0);
  EXPECT_EQ(progress[0].value("total_steps", -1), 30);
  for (const json& a : frames_of("availability_update")) EXPECT_NE(a.value("current_job_id", ""), "job-q");
  EXPECT_EQ(generate_runs(f), 0u);
  EXPECT_TRUE(server_.requests().empty());
  // There were no events before the cancel, so both of these, the start and the end, were sent
  // after it. The page therefore sees a complete pair even for a job that did not run.
  EXPECT_EQ(job_events().size(), 2u);
}

TEST_F(GenerationJobs, ACancelMidRunKillsTheWholeProcessGroup) {
  const fs::path pid_file = dir_ / "image.pid", grandchild = dir_ / "grandchild.pid";
  // "hang" keeps the run from ending by itself, so the two processes can go away only because the
  // cancel ended them.
  fake(R"({"args":["image","generate"],"pid_file":")" + pid_file.string() + R"(","grandchild_pid_file":")" +
       grandchild.string() + R"x(","stderr_lines":["Generating (1/3)"],"hang":true})x");
  json result;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(job_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(job_frame("job-c", "image", "/up")));
    // The grandchild has to exist before the cancel is sent; otherwise the check on its process
    // would prove nothing about the group.
    const bool spawned = co_await node_test::file_appears(grandchild, 5s);
    EXPECT_TRUE(spawned);
    const json step = co_await next("progress");  // the opening one
    EXPECT_EQ(step.value("step", -1), 0);
    const json first = co_await next("progress");
    EXPECT_EQ(first.value("step", -1), 1);
    result = co_await cancel_image_job("job-c");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(result.value("error", ""), "image generation cancelled");
  EXPECT_EQ(result.value("success", true), false);
  // Both pids are checked because ending just the direct child would leave the grandchild running.
  // The wait allows for the short time between the signal and the process being gone.
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(pid_file, 1s), 5s));
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(grandchild, 1s), 5s));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(gate_.current().busy);
}

TEST_F(GenerationJobs, ARunThatLeavesSomethingHoldingItsOutputIsAnsweredSoonAfterItsExit) {
  struct Case {
    std::string name;
    std::string left;  // the scenario's grandchild key
  };
  const std::vector<Case> cases = {
      {"a double-forked daemon", "double_forked_grandchild_pid_file"},
      {"a grandchild in the run's group", "grandchild_pid_file"},
  };
  // In both cases the leftover process keeps the run's output streams open, so their end of file
  // does not come when the run exits. A job that waited for it would hang; the answer has to
  // follow from the exit itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path left = dir_ / (c.left + ".pid"), done = dir_ / (c.left + ".done");
    // The done file is written as the run reaches its end, and its modification time later serves
    // as the moment of exit.
    fake(R"({"args":["image","generate"],")" + c.left + R"(":")" + left.string() +
         R"x(","grandchild_keeps_streams":true,"stderr_lines":["Generating (1/3)"],"generate_echo":{},"done_file":")x" +
         done.string() + R"("})");
    json result;
    fs::file_time_type answered;
    const std::string id = "job-" + c.left;
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(job_options(), config());
      Running running = co_await std::move(starting);
      co_await next("auth");
      EXPECT_TRUE(relay_->send_text(job_frame(id, "image", "/up")));
      result = co_await next("result", 15s);
      // Taken from the file clock so that it can be subtracted from the done file's time, and
      // taken at once so that the waits below do not count against the 3 s.
      answered = fs::file_time_type::clock::now();
      if (result.is_object()) {
        const bool ended = co_await until_job_end(id);
        EXPECT_TRUE(ended);
      }
      const bool finished = co_await finish(std::move(running));
      EXPECT_TRUE(finished);
    };
    // EXPECT_ and not ASSERT_: if the session times out, the test must still go on to the kill
    // below, or the leftover process would outlive it. The check for a missing result comes after
    // the kill for the same reason.
    EXPECT_TRUE(run_async(body(), 30s));
    const int pid = node_test::wait_for_pid_file(left, 1s);
    // This must stop the test on a pid of zero or less, because kill() treats such values as
    // process groups and the SIGKILL below could hit the test itself.
    ASSERT_GT(pid, 0) << "the run left nothing behind";
    // Signal 0 delivers nothing; it only asks whether the process still exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "what the run left is not signalled";
    // The test's own leftover goes with the test.
    (void)::kill(pid, SIGKILL);
    EXPECT_TRUE(node_test::process_ends_within(pid, 10s));
    ASSERT_TRUE(result.is_object()) << "no result";
    EXPECT_EQ(result.value("job_id", ""), id);
    EXPECT_EQ(result.value("success", false), true) << result.dump();
    EXPECT_EQ(result.value("media_url", ""), kServed);
    std::error_code ec;
    const fs::file_time_type exited = fs::last_write_time(done, ec);
    ASSERT_FALSE(ec) << "the run reached its end";
    EXPECT_LT(answered - exited, 3s) << "answered within 3 s of the run's exit";
  }
}

TEST_F(GenerationJobs, ACancelDuringASlowUploadLetsItFinishAndReportsTheJobCancelledWithoutUrls) {
  fake();
  json result;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(job_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(job_frame("job-s", "image", "/slow")));
    // The server has the request but holds its reply for 1.5 s, so the cancel falls between the
    // two.
    const bool uploading = co_await uploads_seen(1);
    EXPECT_TRUE(uploading);
    EXPECT_TRUE(gate_.current().busy) << "the upload holds the gate";
    result = co_await cancel_image_job("job-s");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(result.value("success", true), false);
  EXPECT_EQ(result.value("error", ""), "image generation cancelled");
  // The upload did succeed, yet a cancelled job must not hand out a place where its output can be
  // found.
  for (const char* key : {"image_url", "media_url", "image_data", "media_data"}) EXPECT_FALSE(result.contains(key)) << key;
  // What the delivered record had besides its URLs stays.
  EXPECT_EQ(result.value("content_type", ""), "image/png");
  EXPECT_EQ(result.value("seed", 0), 42);
  EXPECT_TRUE(result.contains("generation_time_ms"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(GenerationJobs, ADeliveredJobEndsDoneThoughTheSessionEndsWhileItsFilesAreRemoved) {
  fake();
  node_test::BlockingPoolHold pool;
  // The upload is answered once the pool is taken, so the job's file removal has to wait for it.
  server_.on("/up-then-hold", [&pool](const RecordedRequest&) {
    // The pool is taken before the reply goes out. In the other order the job could receive its
    // answer and remove its files before the pool was full, and the test would pass without
    // covering the case.
    pool.occupy();
    return ServerReply::text(201, kReply, "application/json");
  });
  json result;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(job_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(job_frame("job-r", "image", "/up-then-hold")));
    // The result arrives although the pool is still held, so it does not wait for the files to be
    // removed.
    result = co_await next("result", 15s);
    // The session ends, and its grace runs out while the job's files wait for the pool.
    running.stop.send(true);
    const bool ended = co_await until_job_end("job-r");
    EXPECT_TRUE(ended);
    auto graced = async::sleep_for(500ms);  // past the grace: the job has been stopped where it stood
    co_await std::move(graced);
    // Released before finish(), so that the work queued behind the pool can run while the session
    // is being wound up.
    pool.release();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 40s));
  EXPECT_EQ(result.value("success", false), true);
  const std::vector<json> events = job_events();
  // Two events mean that the stopped session did not add a "canceled" one after "done".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (json{{"job_id", "job-r"}, {"kind", "image"}, {"state", "done"}}));
  // The removal may land after the session has ended, so the directory is polled for up to 5 s and
  // not checked once.
  const auto emptied = run_async(node_test::holds_within([this] { return fs::is_empty(work_); }, 5s));
  EXPECT_TRUE(emptied.value_or(false)) << "the job's files are still removed";
}

// An upload to a host that never answers, cut off when the session ends (as at a quit): the job is
// stopped where it stands, and what it was delivering goes all the same.
TEST_F(GenerationJobs, AnUploadCutOffByTheSessionsEndLeavesNoFileOfTheJob) {
  fake();
  const auto body = [&]() -> async::Awaitable<void> {
    // A 30 s stall limit keeps the upload's own timeout from ending it first, which would turn
    // this into an ordinary failed delivery.
    auto starting = start(job_options(30s), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(job_frame("u1", "image", "/silent")));
    // Once the request is at the server the output is certainly in use, which makes this the
    // moment to look for its file and then end the session.
    const bool uploading = co_await uploads_seen(1);
    EXPECT_TRUE(uploading);
    EXPECT_TRUE(fs::exists(work_ / "u1.png")) << "the output is there while it is being delivered";
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 40s));
  const auto emptied = run_async(node_test::holds_within([this] { return fs::is_empty(work_); }, 5s));
  EXPECT_TRUE(emptied.value_or(false)) << "the output of a job cut off mid-upload stayed in the work directory";
}

TEST_F(GenerationJobs, FailedDeliveriesAndGenerationsAreReportedInTheResultAndReleaseTheGate) {
  struct Case {
    std::string name;
    std::string upload;  // a server path or a whole URL
    std::string rules;
    std::string error;  // "{port}" stands for the upload server's port
    std::string end_state = "failed";
  };
  // The first four cases generate an output and fail while delivering it, so their texts start
  // with "post-generation:". The last two fail in the generation itself and have no such prefix.
  // An empty error selects the comparison by prefix below, since that message ends in a path.
  const std::vector<Case> cases{
      {"status 500", "/500", "", "post-generation: upload failed: 500 Internal Server Error"},
      {"null URL", "/null", "", "post-generation: error decoding response body"},
      {"silent relay", "/silent", "", "post-generation: request to http://127.0.0.1:{port} timed out"},
      {"ftp URL", "ftp://127.0.0.1/up", "",
       "post-generation: unsupported URL scheme \"ftp\" (expected http or https)"},
      {"runtime failure", "/up", R"({"args":["image","generate"],"stderr":"out of memory\n","exit":3})",
       "ostrel image generate failed: out of memory"},
      {"no output", "/up", R"({"args":["image","generate"],"generate_echo":{"write_output":false}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.rules);
    std::string error = c.error;
    if (auto at = error.find("{port}"); at != std::string::npos) error.replace(at, 6, std::to_string(server_.port()));
    // The 300 ms stall limit is there for the silent case, which would otherwise take 5 s. The id
    // repeats across cases, so the checks below look at the newest event and update.
    const json result = run_one(job_frame("job-f", "image", c.upload), job_options(300ms));
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("success", true), false);
    if (!error.empty()) {
      EXPECT_EQ(result.value("error", ""), error);
    } else {
      EXPECT_TRUE(result.value("error", "").starts_with("ostrel reported success but produced no file at "))
          << result.dump();
    }
    EXPECT_EQ(result.value("output_kind", ""), "image");
    // A failed job reports no part of a delivery, even in the cases where an output was produced
    // first.
    for (const char* key : {"image_url", "media_url", "content_type", "seed", "generation_time_ms"}) {
      EXPECT_FALSE(result.contains(key)) << key;
    }
    EXPECT_EQ(job_events().back(), (json{{"job_id", "job-f"}, {"kind", "image"}, {"state", "failed"}}));
    EXPECT_FALSE(gate_.current().busy);
    EXPECT_EQ(frames_of("availability_update").back().value("status", ""), "online");
  }
}

TEST_F(GenerationJobs, AnUploadRedirectedFromHttpsToPlainHttpSendsNothingThereAndFailsTheJob) {
  const node_test::TestCa ca = node_test::make_test_ca();
  node_test::ServerOptions tls;
  tls.tls = ca.server;
  node_test::LoopbackHttpServer relay_host(tls);
  node_test::LoopbackHttpServer plain;
  plain.on("/taken", [](const RecordedRequest&) { return ServerReply::text(201, kReply, "application/json"); });
  // 307 and 308 are the redirects that keep the method and the body, so following either one would
  // send the output again to the new address.
  for (const unsigned status : {307u, 308u}) {
    SCOPED_TRACE(status);
    const std::string path = "/up" + std::to_string(status);
    // `status` is captured by value because the handler stays registered after this round of the
    // loop.
    relay_host.on(path, [&, status](const RecordedRequest&) { return ServerReply::redirect(status, plain.url("/taken")); });
    fake();
    AgentOptions o = job_options();
    // The client has to accept the test certificate; without this root the job would fail in the
    // TLS handshake and the redirect would not be reached.
    o.upload_limits.roots = platform::TlsRoots::from_pem(ca.root_pem);
    const json result = run_one(job_frame("job-r", "video", relay_host.url(path)), o);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("success", true), false);
    // The error names the redirect status itself, which shows that the redirect was treated as the
    // final answer.
    EXPECT_EQ(result.value("error", ""), "post-generation: upload failed: " + platform::http_status_text(status));
    EXPECT_EQ(job_events().back(), (json{{"job_id", "job-r"}, {"kind", "video"}, {"state", "failed"}}));
  }
  // One request for each of the two statuses, so the refused upload was not tried again either.
  EXPECT_EQ(relay_host.requests().size(), 2u);
  EXPECT_TRUE(plain.requests().empty()) << "the output never went out in clear text";
}

TEST_F(GenerationJobs, ARepeatedJobIdWhileTheJobRunsIsIgnored) {
  // The 500 ms sleep keeps the first job running when the same frame arrives again.
  node_test::FakeOstrel& f = fake(R"({"args":["image","generate"],"sleep_ms":500,"generate_echo":{}})");
  const std::string frame = job_frame("job-d", "image", "/up");
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(job_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(frame));
    co_await next("progress");
    EXPECT_TRUE(relay_->send_text(frame));
    const json result = co_await next("result", 10s);
    EXPECT_EQ(result.value("success", false), true);
    const Status ended = co_await until_event(R"(node:job {"job_id":"job-d","kind":"image","state":"done"})");
    EXPECT_TRUE(ended) << ended.error().message();
    // Gives a second job, had one been started or queued, time to show up in the counts below.
    auto settling = async::sleep_for(300ms);
    co_await std::move(settling);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(frames_of("result").size(), 1u);
  EXPECT_EQ(progress_of("job-d").size(), 1u);
  EXPECT_EQ(job_events().size(), 2u);
  EXPECT_EQ(generate_runs(f), 1u);
  EXPECT_EQ(server_.requests().size(), 1u);
  // A repeated id is a normal event and must not be logged as an error.
  for (const std::string& line : logs()) EXPECT_FALSE(line.starts_with("error")) << line;
}

TEST_F(GenerationJobs, StopDuringAJobWhoseRuntimeIgnoresSigtermEndsItAndTheSessionPromptly) {
  const fs::path pid_file = dir_ / "image.pid";
  // The run ignores SIGTERM and hangs, so a polite stop is not enough to end it and the teardown
  // has to go further.
  fake(R"({"args":["image","generate"],"pid_file":")" + pid_file.string() +
       R"(","generate_echo":{"ignore_sigterm":true,"write_output":false},"hang":true})");
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(job_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(job_frame("job-t", "image", "/up")));
    co_await next("progress");
    const bool spawned = co_await node_test::file_appears(pid_file, 5s);
    EXPECT_TRUE(spawned);
    auto settling = async::sleep_for(200ms);  // the child has set its SIGTERM handling
    co_await std::move(settling);
    const bool finished = co_await finish(std::move(running), true, 5s);
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // The session's end alone does not prove that the child is gone, so its process is checked
  // separately.
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(pid_file, 1s), 5s));
  const auto results = frames_of("result");
  ASSERT_EQ(results.size(), 1u) << "the teardown cancels the job, which still reports";
  EXPECT_EQ(results[0].value("error", ""), "image generation cancelled");
  EXPECT_EQ(job_events().back(), (json{{"job_id", "job-t"}, {"kind", "image"}, {"state", "canceled"}}));
  EXPECT_FALSE(gate_.current().busy);
}

// What is delivered is the output that was checked: a process the runtime left running that puts a
// link to another file at the output's name afterwards changes nothing of what is sent.
TEST_F(GenerationJobs, ALinkSwappedInAfterTheOutputWasCheckedIsNeverFollowed) {
  fake();
  node_test::write_text(dir_ / "secret", "the user's private key");
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "inline" : "uploaded");
    const std::size_t before = server_.requests().size();
    // Goes around the session and calls run_job() and build_success() directly, because the swap
    // has to happen exactly between them.
    const auto body = [&]() -> async::Awaitable<std::optional<protocol::AgentMessage::Result>> {
      runtime::Runtime rt = runtime_.runtime();
      rt.work_root = work_;
      protocol::JobRequest request;
      request.kind = protocol::JobKind::image;
      request.prompt = "a cat";
      request.width = 64;
      request.height = 64;
      auto generating = run_job(rt, "swap-1", request, std::nullopt);
      Result<ostrel::GeneratedOutput> output = co_await std::move(generating);
      EXPECT_TRUE(output) << output.error().message();
      if (!output) co_return std::nullopt;
      // By a rename, as a swap is made: the name holds the link at once.
      fs::create_symlink(dir_ / "secret", dir_ / "swap");
      // The output object holds the file already opened, while its path is just a name. Delivery
      // has to read from the open file; opening the name again would now lead to the secret.
      fs::rename(dir_ / "swap", output->file.path());
      auto building = build_success({"swap-1", std::nullopt, "user-1"}, std::move(*output), server_.url("/up"),
                                    direct, std::nullopt, std::chrono::steady_clock::now(), UploadLimits{});
      co_return co_await std::move(building);
    };
    const auto result = run_async(body(), 30s);
    // Two layers to check: the outer one is empty if the coroutine did not finish in time, the
    // inner one if the generation failed.
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->success) << (*result)->error.value_or("");
    if (direct) {
      EXPECT_EQ((*result)->image_data, base64::encode("image generate output"));
      EXPECT_EQ(server_.requests().size(), before);
    } else {
      const auto uploads = server_.requests();
      ASSERT_EQ(uploads.size(), before + 1);
      EXPECT_EQ(uploads.back().body, "image generate output");
    }
    // Both rounds use the id swap-1, so the name is freed for the next one. Removing a link takes
    // the link and not its target, and a missing name is not an error.
    fs::remove(work_ / "swap-1.png");
  }
}

// A direct image goes inline only while its "result" still fits in one relay message; a larger one
// fails the job with a clear text. Sparse files: the size is what counts, not what was written.
TEST(DirectImageCap, AnImageThatFitsOneRelayMessageGoesInlineALargerOneFails) {
  node_test::TempDir dir;
  struct Case {
    std::string name;
    JobIdentity identity;
  };
  const std::vector<Case> cases{
      {"short ids", {"job-cap", "lease-1", "user-1"}},
      {"ids that escape to six bytes each", {std::string(3000, '\x01'), std::nullopt, std::string(2000, '"')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t cap = max_direct_image_bytes(c.identity);
    ASSERT_GT(cap, 20u << 20) << "room for a large image";
    const fs::path at_cap = dir / "at-cap.png";
    const fs::path over_cap = dir / "over-cap.png";
    // The two sizes sit on either side of the limit, one byte apart. The file is created first
    // because resize_file() works on existing files.
    for (const auto& [path, size] : {std::pair{at_cap, cap}, std::pair{over_cap, cap + 1}}) {
      std::ofstream(path, std::ios::binary).close();
      fs::resize_file(path, size);
    }

    const auto deliver = [&](fs::path path) {
      const auto body = [&]() -> async::Awaitable<protocol::AgentMessage::Result> {
        ostrel::GeneratedOutput output{*platform::ReadOnlyFile::open(path), "image/png", "image"};
        // The upload URL would fail if it were used, so a success shows that the image went
        // inline.
        auto building = build_success(c.identity, std::move(output), "http://127.0.0.1:1/never", true, 7,
                                      std::chrono::steady_clock::now(), UploadLimits{});
        co_return co_await std::move(building);
      };
      return run_async(body(), 60s);
    };

    const auto inline_result = deliver(at_cap);
    ASSERT_TRUE(inline_result.has_value());
    EXPECT_TRUE(inline_result->success);
    ASSERT_TRUE(inline_result->image_data.has_value());
    // Base64 turns 3 bytes into 4 characters. The equality also requires the cap to be a multiple
    // of 3: with 4 bytes, padding would give 8 characters while 4 / 3 * 4 gives 4.
    EXPECT_EQ(inline_result->image_data->size(), cap / 3 * 4);
    // The encoded message is measured as a whole, so the escaped ids and the field names count
    // along with the image.
    const std::string message = protocol::encode_agent_message(protocol::AgentMessage{*inline_result});
    EXPECT_LE(message.size(), kRelayMessageLimit) << "the largest inline image still fits";

    const auto refused = deliver(over_cap);
    ASSERT_TRUE(refused.has_value());
    // One byte over the cap has to fail cleanly: no data under either key, and a text that names
    // the cap for these particular ids.
    EXPECT_FALSE(refused->success);
    EXPECT_FALSE(refused->image_data.has_value());
    EXPECT_FALSE(refused->media_data.has_value());
    EXPECT_EQ(refused->error, "post-generation: direct image output is larger than " + std::to_string(cap) +
                                  " bytes, the most that fits in one relay message");
  }
}

}  // namespace
}  // namespace node_lib::agent
