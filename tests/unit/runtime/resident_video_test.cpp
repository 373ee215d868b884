/*
 * Checks which video jobs qualify for a resident session, the exact JSON line such a job is sent
 * as, and how the pool shares one child process between jobs. The request tests work on plain
 * values. The pool tests run a fake runtime driven by a JSON scenario, and judge the pool by the
 * pids, argument lists, request lines and output files the fake leaves behind. A test body that
 * obtains a session closes the pool before it returns, so that no idle stop is left waiting on an
 * executor that is about to end.
 */
#include "runtime/resident_video.hpp"

#include "fakes/fake_ostrel.hpp"
#include "support/json_write.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"
#include "testing/async_result.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace node_lib::resident_video {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::JobKind;
using protocol::JobRequest;

// The smallest job that fits the session.
JobRequest fitting_job() {
  // Fields left unset here matter too: the expected lines further down show that seed then becomes
  // 10 and the frame rate 24.
  JobRequest job;
  job.kind = JobKind::video;
  job.model = std::string(kModel);
  job.variant = std::string(kVariant);
  job.prompt = "a cat";
  job.width = 768;
  job.height = 512;
  job.num_frames = 121;
  return job;
}

// Local image files are kept apart from the job because request() takes them as arguments of their
// own. An empty member means the job has no such image.
struct Images {
  std::optional<fs::path> start;
  std::optional<fs::path> end;
};

// Runs request() with the job's own model. A job without one passes a model name that does not
// qualify, the same one the "another model" row uses, so both rows must be refused.
std::optional<ResidentRequest> qualify(const JobRequest& job, Images images = {},
                                       fs::path output = "/work/job-1.mp4") {
  return request(job, job.model.value_or("video-ltx23-av-mlx"), "job-1", output, images.start, images.end);
}

// Rows start from the fitting job and change what they are named after, so a wrong verdict points
// at the rule behind it.
TEST(ResidentVideoRequest, QualificationTable) {
  struct Case {
    std::string name;
    std::function<void(JobRequest&)> change;
    std::optional<std::uint32_t> frames;  // nothing: does not qualify
    // Compared when the row qualifies; 24 is the rate a job gets when it names none.
    std::uint32_t fps = 24;
    Images images = {};
    fs::path output = "/work/job-1.mp4";
  };
  // The test never creates these files, so a job has to qualify on the paths alone.
  const fs::path start = "/work/job-1-video-input.png";
  const fs::path end = "/work/job-1-video-end.png";
  // Frame counts must be 8k + 1 with k at least 1: 9 and 121 pass, 1 and 120 do not. A duration is
  // turned into the nearest such count. 5 s at 24 fps gives (120 - 1) / 8 = 14.875, so k = 15 and
  // 121 frames; 1 s at 13 fps gives 1.5, rounded up to k = 2 and 17 frames; 1 s at 1 fps gives 0,
  // raised to k = 1 and 9 frames. Neutral values such as guidance 1.0 or a blank negative prompt
  // pass, while values that would change the result are refused.
  const std::vector<Case> cases = {
      {"the fitting job", [](JobRequest&) {}, 121},
      {"5 seconds at the default rate", [](JobRequest& j) { j.num_frames.reset(); j.duration_seconds = 5; }, 121},
      {"1 second at 13 fps rounds 1.5 up", [](JobRequest& j) { j.num_frames.reset(); j.duration_seconds = 1; j.fps = 13; }, 17, 13},
      {"1 second at 1 fps", [](JobRequest& j) { j.num_frames.reset(); j.duration_seconds = 1; j.fps = 1; }, 9, 1},
      {"20 seconds at 60 fps", [](JobRequest& j) { j.num_frames.reset(); j.duration_seconds = 20; j.fps = 60; }, 1201, 60},
      {"0.5 seconds", [](JobRequest& j) { j.num_frames.reset(); j.duration_seconds = 0.5; }, std::nullopt},
      {"21 seconds", [](JobRequest& j) { j.num_frames.reset(); j.duration_seconds = 21; }, std::nullopt},
      {"an infinite duration", [](JobRequest& j) { j.num_frames.reset(); j.duration_seconds = INFINITY; }, std::nullopt},
      {"a duration with a frame count", [](JobRequest& j) { j.duration_seconds = 5; }, std::nullopt},
      {"120 frames", [](JobRequest& j) { j.num_frames = 120; }, std::nullopt},
      {"1 frame", [](JobRequest& j) { j.num_frames = 1; }, std::nullopt},
      {"9 frames", [](JobRequest& j) { j.num_frames = 9; }, 9},
      {"no frame count", [](JobRequest& j) { j.num_frames.reset(); }, std::nullopt},
      {"no model", [](JobRequest& j) { j.model.reset(); }, std::nullopt},
      {"another model", [](JobRequest& j) { j.model = "video-ltx23-av-mlx"; }, std::nullopt},
      {"an image job", [](JobRequest& j) { j.kind = JobKind::image; }, std::nullopt},
      {"fps 0", [](JobRequest& j) { j.fps = 0; }, std::nullopt},
      {"fps 61", [](JobRequest& j) { j.fps = 61; }, std::nullopt},
      {"fps 60", [](JobRequest& j) { j.fps = 60; }, 121, 60},
      {"steps 8", [](JobRequest& j) { j.steps = 8; }, 121},
      {"steps 4", [](JobRequest& j) { j.steps = 4; }, std::nullopt},
      {"width 1000", [](JobRequest& j) { j.width = 1000; }, std::nullopt},
      {"width 0", [](JobRequest& j) { j.width = 0; }, std::nullopt},
      {"height 32", [](JobRequest& j) { j.height = 32; }, std::nullopt},
      {"a blank prompt", [](JobRequest& j) { j.prompt = " \t\n"; }, std::nullopt},
      {"no variant", [](JobRequest& j) { j.variant.reset(); }, std::nullopt},
      {"another variant", [](JobRequest& j) { j.variant = "video-only"; }, std::nullopt},
      {"guidance 1.0", [](JobRequest& j) { j.guidance_scale = 1.0F; }, 121},
      {"guidance 1.5", [](JobRequest& j) { j.guidance_scale = 1.5F; }, std::nullopt},
      {"shift 1.0", [](JobRequest& j) { j.shift = 1.0F; }, 121},
      {"shift 2", [](JobRequest& j) { j.shift = 2.0F; }, std::nullopt},
      {"a blank negative prompt", [](JobRequest& j) { j.negative_prompt = "  "; }, 121},
      {"a negative prompt", [](JobRequest& j) { j.negative_prompt = "blur"; }, std::nullopt},
      {"input audio", [](JobRequest& j) { j.input_audio_url = "http://127.0.0.1/a.wav"; }, std::nullopt},
      {"no reference images", [](JobRequest& j) { j.reference_image_urls.emplace(); }, 121},
      {"a reference image", [](JobRequest& j) { j.reference_image_urls = std::vector<std::string>{""}; }, std::nullopt},
      {"an adapter", [](JobRequest& j) { j.adapter_selections.push_back(nlohmann::json::object()); }, std::nullopt},
      {"a keyframe", [](JobRequest& j) { j.keyframes.push_back(nlohmann::json::object()); }, std::nullopt},
      {"continuity single", [](JobRequest& j) { j.continuity = nlohmann::json{{"mode", "single"}}; }, 121},
      {"continuity chained", [](JobRequest& j) { j.continuity = nlohmann::json{{"mode", "chain"}}; }, std::nullopt},
      {"continuity without a mode", [](JobRequest& j) { j.continuity = nlohmann::json{{"x", 1}}; }, 121},
      {"continuity with a mode that is no text", [](JobRequest& j) { j.continuity = nlohmann::json{{"mode", 2}}; }, 121},
      {"a relative output", [](JobRequest&) {}, std::nullopt, 24, {}, "job-1.mp4"},
      {"an end image without a start image", [](JobRequest&) {}, std::nullopt, 24, {std::nullopt, end}},
      {"start and end images", [](JobRequest&) {}, 121, 24, {start, end}},
      {"input strength 2 without an image", [](JobRequest& j) { j.input_strength = 2.0F; }, std::nullopt},
      {"end strength -0.1 without an image", [](JobRequest& j) { j.end_image_strength = -0.1F; }, std::nullopt},
      {"strengths 0 and 1", [](JobRequest& j) { j.input_strength = 0.0F; j.end_image_strength = 1.0F; }, 121},
  };
  for (const auto& c : cases) {
    // A fresh job for each row keeps one row's change out of the next.
    JobRequest job = fitting_job();
    c.change(job);
    const auto got = qualify(job, c.images, c.output);
    // ASSERT rather than EXPECT: once it holds, either both optionals have a value or neither
    // does, so the dereferences below cannot hit an empty one.
    ASSERT_EQ(got.has_value(), c.frames.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->num_frames, *c.frames) << c.name;
    EXPECT_EQ(got->fps, c.fps) << c.name;
  }
}

// The line is compared as a whole string, which pins key order, number format, escaping and the
// closing newline that ends a request. The job is changed in three stages, and later stages keep
// the earlier changes.
TEST(ResidentVideoRequest, LineHasSortedKeysWidenedStrengthsAndImagesOnlyWhenGiven) {
  JobRequest job = fitting_job();
  auto plain = qualify(job);
  ASSERT_TRUE(plain);
  // Without images the strength keys are absent as well, not written as null.
  EXPECT_EQ(request_line(*plain),
            "{\"fps\":24,\"height\":512,\"id\":\"job-1\",\"num_frames\":121,\"output\":\"/work/job-1.mp4\","
            "\"prompt\":\"a cat\",\"seed\":10,\"width\":768}\n");

  job.seed = -5;
  // 0.7 has no exact float value. Widened to double it reads 0.699999988079071, and the line must
  // carry that number rather than a rounded 0.7.
  job.input_strength = 0.7F;
  job.prompt = "say \"hi\"\n";
  auto with_start = qualify(job, {"/work/in.png", std::nullopt});
  ASSERT_TRUE(with_start);
  EXPECT_EQ(request_line(*with_start),
            "{\"fps\":24,\"height\":512,\"id\":\"job-1\",\"image\":\"/work/in.png\",\"image_strength\":0.699999988079071,"
            "\"num_frames\":121,\"output\":\"/work/job-1.mp4\",\"prompt\":\"say \\\"hi\\\"\\n\",\"seed\":-5,\"width\":768}\n");

  // With the strength unset but an image given, the line falls back to 1.0. The end strength of
  // 0.5 is exact in binary, so widening leaves it as 0.5.
  job.input_strength.reset();
  job.end_image_strength = 0.5F;
  auto both = qualify(job, {"/work/in.png", "/work/end.png"});
  ASSERT_TRUE(both);
  EXPECT_EQ(request_line(*both),
            "{\"end_image\":\"/work/end.png\",\"end_image_strength\":0.5,\"fps\":24,\"height\":512,\"id\":\"job-1\","
            "\"image\":\"/work/in.png\",\"image_strength\":1.0,\"num_frames\":121,\"output\":\"/work/job-1.mp4\","
            "\"prompt\":\"say \\\"hi\\\"\\n\",\"seed\":-5,\"width\":768}\n");
}

// ---------------------------------------------------------------------------------------------------
// The pool against the fake runtime's session.

constexpr std::string_view kHelp = "Usage: ostrel video session [--prompt-cache-capacity N]\n";

// Returns the text with its quotes and escapes, because runtime() splices the result straight into
// the scenario after a colon.
std::string text_json(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Folds error, served and unavailable into one string, so a single comparison covers them and a
// failed test prints the error message. The error is tested first because an error result has no
// outcome to read.
std::string served_text(const Result<PoolOutcome>& r) {
  if (!r) return "error: " + r.error().message();
  return *r == PoolOutcome::served ? "served" : "unavailable";
}

// Each test gets its own fixture object from GoogleTest, and with it an empty temporary directory,
// a new pool and no fakes.
class ResidentPool : public node_test::TempDirTest {
 protected:
  // A runtime named `name` whose help output is `help` (exit `help_exit`) and whose session follows
  // the extra rule members `session`.
  node_test::FakeOstrel& runtime(std::string name, std::string_view help = kHelp, int help_exit = 0,
                                 std::string_view session = "") {
    // The help rule stands before the shorter session rule, since a help run also begins with
    // "video session". The comma after the extra members is added when there are some; an empty
    // text would otherwise leave a stray comma and break the JSON. The requests file carries the
    // runtime's name, so two fakes in one test do not share it.
    std::string scenario = "{\"rules\":[{\"args\":[\"video\",\"session\",\"--help\"],\"stdout\":" + text_json(help) +
                           ",\"exit\":" + std::to_string(help_exit) + "},{\"args\":[\"video\",\"session\"]," +
                           std::string(session) + (session.empty() ? "" : ",") + "\"video_session\":{\"requests_file\":" +
                           text_json((dir_ / (name + ".requests")).string()) + "}}]}";
    // Held through unique_ptr so that references handed out earlier stay valid when the vector
    // grows, as with the two runtimes of one test below.
    fakes_.push_back(std::make_unique<node_test::FakeOstrel>(dir_.path(), name, scenario));
    return *fakes_.back();
  }
  // Builds the request directly, without request() and its checks, which lets a test send prompts
  // that steer the fake session. The output lies in the temporary directory under the job's id, so
  // jobs with different ids never share a file.
  ResidentRequest job(std::string id, std::string prompt) const {
    ResidentRequest r;
    r.id = std::move(id);
    r.prompt = std::move(prompt);
    r.output = (dir_ / (r.id + ".mp4")).string();
    r.width = 768;
    r.height = 512;
    r.num_frames = 121;
    r.fps = 24;
    r.seed = 10;
    return r;
  }
  Awaitable<Result<PoolOutcome>> serve(const node_test::FakeOstrel& rt, ResidentRequest r) {
    // Copied out before the request is moved. Reading r.output in the same call that moves r could
    // see a moved-from string, as argument order is not fixed.
    auto output = fs::path(r.output);
    auto out = co_await pool_->generate(rt.launcher().string(), std::move(r), std::move(output), timings_);
    co_return out;
  }
  // The outcome of one job with `id` and `prompt`, as text.
  Awaitable<std::string> served(const node_test::FakeOstrel& rt, std::string_view id, std::string_view prompt) {
    // The coroutine holds id and prompt as views until this line copies them, so the caller's text
    // has to live at least that long.
    auto r = job(std::string(id), std::string(prompt));
    auto out = co_await serve(rt, std::move(r));
    co_return served_text(out);
  }
  // Pids of the runtime's session runs (not its probes), in order.
  static std::vector<int> sessions(const node_test::FakeOstrel& rt) {
    // Pairs runs with pids by position, and stops at the shorter list in case one of them lags
    // behind. Matching the full argument list also pins how a session is started.
    std::vector<int> out;
    const auto runs = rt.runs();
    const auto pids = rt.pids();
    for (std::size_t i = 0; i < runs.size() && i < pids.size(); ++i)
      if (runs[i] == std::vector<std::string>{"video", "session", "--model", std::string(kModel), "--quiet"})
        out.push_back(pids[i]);
    return out;
  }
  static std::size_t probes(const node_test::FakeOstrel& rt) {
    std::size_t n = 0;
    // The comparison yields a bool that is added as 0 or 1.
    for (const auto& run : rt.runs()) n += run == std::vector<std::string>{"video", "session", "--help"};
    return n;
  }
  std::string output_of(const ResidentRequest& r) const { return node_test::read_text(r.output); }

  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  // serve() passes these with each call, so a test can change a member between jobs and the new
  // value counts from the next job on.
  Timings timings_{2s, 60s};
  std::vector<std::unique_ptr<node_test::FakeOstrel>> fakes_;
};

// The fake writes "video N from PID", with N counting the jobs of one session. Seeing 1 and then 2
// with the same pid proves that the second job reused the child.
TEST_F(ResidentPool, OneSessionServesTwoJobsWithTheLinesSentAsIs) {
  auto& rt = runtime("ostrel");
  const auto first = job("job-1", "a cat");
  const auto second = job("job-2", "a dog");
  // The captures live in the closure, not in the coroutine frame, so body has to stay alive until
  // run_async returns.
  auto body = [&]() -> Awaitable<void> {
    auto a = co_await serve(rt, first);
    // Inside a coroutine the checks are EXPECT: ASSERT contains a plain return, which a coroutine
    // may not have.
    EXPECT_EQ(served_text(a), "served");
    EXPECT_TRUE(pool_->has_session());
    auto b = co_await serve(rt, second);
    EXPECT_EQ(served_text(b), "served");
    co_await pool_->close();
  };
  ASSERT_TRUE(node_test::run_async(body()));
  const auto pids = sessions(rt);
  ASSERT_EQ(pids.size(), 1u);
  // One probe for two jobs: a running session is used without asking about the feature again.
  EXPECT_EQ(probes(rt), 1u);
  EXPECT_EQ(output_of(first), "video 1 from " + std::to_string(pids[0]));
  EXPECT_EQ(output_of(second), "video 2 from " + std::to_string(pids[0]));
  EXPECT_EQ(node_test::read_text(dir_ / "ostrel.requests"), request_line(first) + request_line(second));
  EXPECT_TRUE(node_test::process_ends_within(pids[0], 5s));
  EXPECT_FALSE(pool_->has_session());
}

// A refusal is not remembered. Two jobs per case must lead to two probes, no session start, and
// "unavailable" rather than an error.
TEST_F(ResidentPool, AProbeThatSaysNoGivesUnavailableAndIsAskedAgain) {
  struct Case {
    std::string name;
    std::string help;
    int exit;
  };
  const std::vector<Case> cases = {
      {"help without the option", "Usage: ostrel video session [--model M]\n", 0},
      {"help exits non-zero", std::string(kHelp), 2},
      {"help hangs past the limit", std::string(kHelp), 0},
  };
  for (const auto& c : cases) {
    // The index, taken from the element's address, gives each case its own name and thus its own
    // run log, so the count of two probes starts from zero.
    auto& rt = runtime("rt" + std::to_string(&c - cases.data()), c.help, c.exit);
    if (c.name == "help hangs past the limit") {
      // This help text does contain the option and then hangs, so the refusal must come from the
      // time limit and not from what was printed.
      rt.set_scenario(
          R"({"rules":[{"args":["video","session","--help"],"stdout":"--prompt-cache-capacity\n","hang":true}]})");
    }
    timings_.probe_limit = 2s;  // the hung probe waits it out; shorter can end a probe before it starts
    auto body = [&]() -> Awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        const std::string id = "job-" + std::to_string(i);
        const auto r = co_await served(rt, id, "a cat");
        EXPECT_EQ(r, "unavailable") << c.name;
      }
    };
    ASSERT_TRUE(node_test::run_async(body())) << c.name;
    EXPECT_EQ(probes(rt), 2u) << c.name;
    EXPECT_TRUE(sessions(rt).empty()) << c.name;
    EXPECT_FALSE(pool_->has_session()) << c.name;
  }
  // A runtime that cannot be started is an error, not a missing feature.
  auto body = [&]() -> Awaitable<void> {
    auto missing = job("job-x", "a cat");
    auto output = dir_ / "job-x.mp4";
    auto r = co_await pool_->generate((dir_ / "missing").string(), std::move(missing), std::move(output), timings_);
    EXPECT_EQ(served_text(r), "error: No such file or directory (os error 2)");
  };
  ASSERT_TRUE(node_test::run_async(body()));
}

// The prompt tells the fake session how to misbehave. After each failure the pool must have
// dropped the session and its process must end, and an ordinary job must then succeed in a new
// one.
TEST_F(ResidentPool, EveryFailedResponseKillsTheSessionAndTheNextJobStartsAnother) {
  struct Case {
    std::string prompt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"die: out of memory\n  ", "LTX session closed without a response: out of memory"},
      {"wrong id", "LTX session response id mismatch"},
      {"no id", "LTX session response id mismatch"},
      {"error: model missing", "LTX session generation failed: model missing"},
      {"error without text", "LTX session generation failed: unknown error"},
      {"status: ok", "LTX session returned an unexpected result"},
      {"other output", "LTX session returned an unexpected result"},
      {"empty file", "LTX session output is missing or empty"},
      {"no file", "No such file or directory (os error 2)"},
      {"not json", "expected ident at line 1 column 2"},
  };
  auto& rt = runtime("ostrel");
  // Also serves as the id suffix. It grows by two per case, giving job-0, job-2, job-4 and so on,
  // so ids and output files never repeat.
  std::size_t expected_sessions = 0;
  for (const auto& c : cases) {
    const auto failing = job("job-" + std::to_string(expected_sessions), c.prompt);
    const auto next = job("next-" + std::to_string(expected_sessions), "a cat");
    auto body = [&]() -> Awaitable<void> {
      auto r = co_await serve(rt, failing);
      EXPECT_EQ(served_text(r), "error: " + c.error) << c.prompt;
      EXPECT_FALSE(pool_->has_session()) << c.prompt;
      const auto pids = sessions(rt);
      // Calling back() on an empty vector is undefined, and a failure before the session started
      // would leave the list empty.
      if (!pids.empty()) {
        EXPECT_TRUE(node_test::process_ends_within(pids.back(), 5s)) << c.prompt;
      }
      auto again = co_await serve(rt, next);
      EXPECT_EQ(served_text(again), "served") << c.prompt;
      // Without this close the next failing job would reuse the healthy session, and the case
      // would add one session instead of two.
      co_await pool_->close();
    };
    ASSERT_TRUE(node_test::run_async(body())) << c.prompt;
    expected_sessions += 2;
    EXPECT_EQ(sessions(rt).size(), expected_sessions) << c.prompt;
  }
}

// Two reasons to replace a session: the job names another executable, or the child has died since
// its last job. Neither may surface as a failed job.
TEST_F(ResidentPool, ANewExecutableOrADeadChildStartsANewSession) {
  auto& first = runtime("first");
  auto& second = runtime("second");
  auto body = [&]() -> Awaitable<void> {
    const auto s1 = co_await served(first, "job-1", "a cat");
    EXPECT_EQ(s1, "served");
    const int old_pid = sessions(first).at(0);
    // The pool holds one session at a time, so a job for the second executable must end the first
    // one's process.
    const auto s2 = co_await served(second, "job-2", "a cat");
    EXPECT_EQ(s2, "served");
    EXPECT_TRUE(node_test::process_ends_within(old_pid, 5s));
    EXPECT_EQ(probes(second), 1u);
    // Killed from outside, so the pool is not told and has to notice the exit by itself when job-3
    // arrives.
    const int killed = sessions(second).at(0);
    ::kill(killed, SIGKILL);
    EXPECT_TRUE(node_test::process_ends_within(killed, 5s));
    co_await async::sleep_for(50ms);  // the reaper records the exit
    const auto s3 = co_await served(second, "job-3", "a cat");
    EXPECT_EQ(s3, "served");
    co_await pool_->close();
  };
  ASSERT_TRUE(node_test::run_async(body()));
  EXPECT_EQ(sessions(first).size(), 1u);
  EXPECT_EQ(sessions(second).size(), 2u);
  // One probe for each session started, for job-2 and for job-3: a replaced child is probed for
  // anew.
  EXPECT_EQ(probes(second), 2u);
}

// Rough timeline: job-1 ends at 0 ms with its stop due at 1500, and job-2 ends at 1000 with its
// stop due at 2500. The check at 1800 falls between the two, so a session still alive there shows
// that the second success pushed the stop back.
TEST_F(ResidentPool, TheSessionStopsAnIdlePeriodAfterItsLastSuccess) {
  auto& rt = runtime("ostrel");
  timings_.idle = 1500ms;
  auto body = [&]() -> Awaitable<void> {
    const auto s4 = co_await served(rt, "job-1", "a cat");
    EXPECT_EQ(s4, "served");
    co_await async::sleep_for(1000ms);
    const auto s5 = co_await served(rt, "job-2", "a cat");
    EXPECT_EQ(s5, "served");
    // Past the first job's idle stop, which must not act: a later job succeeded.
    co_await async::sleep_for(800ms);
    EXPECT_TRUE(pool_->has_session());
    const int pid = sessions(rt).at(0);
    // A limit of zero turns the wait into a question of whether the process is still running.
    EXPECT_FALSE(node_test::process_ends_within(pid, 0ms));
    // Polls for up to 100 x 50 ms = 5 s instead of sleeping a fixed time, which leaves room for a
    // slow machine.
    for (int i = 0; i < 100 && pool_->has_session(); ++i) co_await async::sleep_for(50ms);
    EXPECT_FALSE(pool_->has_session());
    EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
    co_await pool_->close();
  };
  ASSERT_TRUE(node_test::run_async(body()));
  EXPECT_EQ(sessions(rt).size(), 1u);
}

// An idle stop carries the generation it was scheduled for, and acts only if the pool is still at
// that number. This is what keeps a late stop from ending a session that started after it.
TEST_F(ResidentPool, ACloseDuringTheIdleWaitLeavesTheStaleIdleStopDoingNothing) {
  auto& rt = runtime("ostrel");
  auto body = [&]() -> Awaitable<void> {
    const auto s6 = co_await served(rt, "job-1", "a cat");
    EXPECT_EQ(s6, "served");
    const std::uint64_t stale = pool_->generation();
    co_await pool_->close();
    EXPECT_FALSE(pool_->has_session());
    EXPECT_TRUE(node_test::process_ends_within(sessions(rt).at(0), 5s));
    const auto s7 = co_await served(rt, "job-2", "a cat");
    EXPECT_EQ(s7, "served");
    const std::uint64_t current = pool_->generation();
    EXPECT_GT(current, stale);
    // Called by hand with the old number, so the outcome does not depend on timing.
    co_await pool_->close_if_idle(stale);
    EXPECT_TRUE(pool_->has_session());
    EXPECT_FALSE(node_test::process_ends_within(sessions(rt).at(1), 0ms));
    co_await pool_->close_if_idle(current);
    EXPECT_FALSE(pool_->has_session());
    EXPECT_TRUE(node_test::process_ends_within(sessions(rt).at(1), 5s));
    co_await pool_->close();  // ends the pending idle stop with this executor
  };
  ASSERT_TRUE(node_test::run_async(body()));

  // The same with real idle tasks: the one from before the close finds a newer session and leaves it.
  timings_.idle = 600ms;
  auto timed = [&]() -> Awaitable<void> {
    const auto s8 = co_await served(rt, "job-3", "a cat");
    EXPECT_EQ(s8, "served");
    co_await pool_->close();
    co_await async::sleep_for(300ms);
    // Long enough that job-4's own stop cannot fire in this test. If the session vanished, job-3's
    // stop would be the cause. That one was due at about 600 ms, and the check comes at about
    // 1000.
    timings_.idle = 60s;
    const auto s9 = co_await served(rt, "job-4", "a cat");
    EXPECT_EQ(s9, "served");
    co_await async::sleep_for(700ms);  // past the first idle stop
    EXPECT_TRUE(pool_->has_session());
    co_await pool_->close();
  };
  ASSERT_TRUE(node_test::run_async(timed()));
}

// The session starts a child of its own and the job never finishes. Cancelling must end both
// processes, since a surviving grandchild would go on running with nobody to stop it.
TEST_F(ResidentPool, CancellingAJobKillsTheSessionsWholeGroup) {
  const auto grandchild_file = (dir_ / "grandchild.pid").string();
  auto& rt = runtime("ostrel", kHelp, 0, "\"grandchild_pid_file\":" + text_json(grandchild_file));
  auto body = [&]() -> Awaitable<void> {
    // Cut once the session has started (its grandchild written) and had time to take the job.
    auto running = served(rt, "job-1", "hang");
    auto cut = node_test::after_file_exists(grandchild_file, 300ms);
    // Whichever finishes first wins. The job hangs, so the cut does, and the empty result shows
    // that the job was cancelled and not answered.
    auto got = co_await async::value_unless(std::move(running), std::move(cut));
    EXPECT_FALSE(got.has_value());
    // Checked as soon as the cancelled wait returns: a later job must not find a session that is
    // still busy with the old one.
    EXPECT_FALSE(pool_->has_session());
    const int grandchild = node_test::wait_for_pid_file(grandchild_file, 5s);
    EXPECT_GT(grandchild, 0);
    EXPECT_TRUE(node_test::process_ends_within(sessions(rt).at(0), 5s));
    EXPECT_TRUE(node_test::process_ends_within(grandchild, 5s));
    const auto s10 = co_await served(rt, "job-2", "a cat");
    EXPECT_EQ(s10, "served");
    co_await pool_->close();
  };
  ASSERT_TRUE(node_test::run_async(body()));
  EXPECT_EQ(sessions(rt).size(), 2u);
}

// This pool is shared by the whole process, not owned by the fixture, so the test has to leave it
// without a session for whatever runs next.
TEST_F(ResidentPool, TheProcessWidePoolServesAndCloses) {
  auto& rt = runtime("ostrel");
  const auto r = job("job-1", "a cat");
  auto body = [&]() -> Awaitable<void> {
    auto out = co_await generate_in_pool(rt.launcher().string(), r, r.output);
    EXPECT_EQ(served_text(out), "served");
    EXPECT_TRUE(pool()->has_session());
    co_await close();
    EXPECT_FALSE(pool()->has_session());
    co_await close();  // nothing left: a no-op
  };
  ASSERT_TRUE(node_test::run_async(body()));
  EXPECT_TRUE(node_test::process_ends_within(sessions(rt).at(0), 5s));
}

}  // namespace
}  // namespace node_lib::resident_video
