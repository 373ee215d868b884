// Transcription, text-recognition and synthesis requests sent by the fake relay to a real session
// that runs them on the fake runtime: refusals, cancels before and during the work, what the replies
// hold, and what becomes of the synthesised audio.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/frame_router.hpp"
#include "agent/run_agent.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/timer.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"

namespace node_lib::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using node_test::run_async;

// The length is passed explicitly because the literal holds NUL bytes: built from the pointer
// alone, the view would stop after the four letters. The count is 4 letters, 3 NULs, one \x22 and
// 12 characters of text, 20 in all, and the transcription test expects exactly that number back.
constexpr std::string_view kFlac{"fLaC\0\0\0\x22 audio bytes", 20};
// Eight signature bytes plus the six of " image" make 14; the length has to follow any edit of the
// literal.
constexpr std::string_view kPng{"\x89PNG\r\n\x1A\n image", 14};

// What differs between the three kinds.
struct Kind {
  // Also selects the cancel registry in registry() and is the "kind" expected in the job events.
  std::string name;          // "asr", "ocr", "talk"
  std::string id;
  std::string request;       // the request frame
  std::string cancel;        // its cancel frame
  // Carries its level as a prefix. The tests cut off "info " with substr(5) to get the message
  // inside the node:log event, so the prefix must keep that length.
  std::string cancel_log;    // "info ..."
  // Same form with "error ", cut off by substr(6); uncut, it is compared with whole lines from
  // logs().
  std::string duplicate;     // "error ..."
  std::string reply;         // the success reply's type
  std::string error;         // the error reply's type
  std::string cancelled;     // the cancelled error text
};

// Joins three fakes around one session: the relay sends requests, files_ serves the media and
// takes the uploads, and the pinned runtime does the work by rule. Tests observe the outcome
// through relay frames, job events and what is left in the talk work area. A test that needs other
// runtime behaviour calls use_rules() before media_options(), which takes over the runtime
// description.
class RelayMediaRequests : public node_test::AgentSessionTest {
 protected:
  RelayMediaRequests() {
    files_.on("/a.flac", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, std::string(kFlac), "audio/flac");
    });
    files_.on("/i.png", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, std::string(kPng), "image/png");
    });
    files_.on("/up", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(201, R"({"audio_url":"https://cdn.example/t.wav"})", "application/json");
    });
    files_.on("/up-500", [](const node_test::RecordedRequest&) { return node_test::ServerReply::text(500, "no"); });
    // Gives no answer at all, so an upload sent here can end only through a time limit or a
    // cancel.
    files_.on("/up-silent", [](const node_test::RecordedRequest&) { return node_test::ServerReply::silence(); });
    // Default rules under which all three kinds succeed. The synthesis rule's 1500 ms comes back
    // in the reply as a duration of 1.5 seconds.
    use_rules(R"({"args":["speech","transcribe"],"media":{}},{"args":["vision","ocr"],"media":{"ocr_text":"seen"}},)"
              R"({"args":["speech","synthesize"],"media":{"sample_rate":24000,"duration_ms":1500}})");
  }

  // The runtime answers its version and status (with a recognition model installed), then `rules`.
  void use_rules(const std::string& rules) {
    runtime_.pin(dir_ / "runtime",
                 R"({"rules":[{"args":["--version"],"stdout":"ostrel 9.9.9\n"},)"
                 R"({"args":["status","--json"],"stdout":"{\"installedModels\":[{\"id\":\"vision-ocr-lighton\"}]}"},)" +
                     rules + R"(],"default":{"exit":2,"stderr":"unknown command\n"}})");
  }

  AgentOptions media_options() {
    AgentOptions o = options();
    o.runtime = runtime_.runtime();
    o.runtime.work_root = work_root();
    // Wraps the router factory to get hold of the session's cancel registries. They have to be
    // taken before the context is moved into the real router. The lambda keeps a pointer to the
    // fixture, so the fixture must outlive the session.
    o.make_router = [this](SessionContext context) {
      registries_ = context.registries;
      return make_frame_router(std::move(context));
    };
    return o;
  }

  fs::path work_root() const { return dir_ / "work"; }
  fs::path talk_area() const { return work_root() / "talk"; }
  // A missing directory counts as empty, so the check also holds when no synthesis ever created
  // the area. The error_code overloads keep a filesystem error from throwing out of the test.
  static bool empty_dir(const fs::path& dir) {
    std::error_code ec;
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  // The initialisers are positional and must follow the field order of Kind. Built on demand
  // because the request frames embed the file server's URLs.
  std::vector<Kind> kinds() const {
    const std::string audio = files_.url("/a.flac"), image = files_.url("/i.png"), up = files_.url("/up");
    return {
        {"asr", "a-1",
         R"({"type":"asr_request","asr_id":"a-1","client_id":"c-1","owner_user_id":"u-1","request":{"audio_url":")" +
             audio + R"("}})",
         R"({"type":"asr_cancel","asr_id":"a-1"})", "info ASR cancel requested for a-1",
         "error ASR a-1 is already running", "asr_response", "asr_error", "speech transcription cancelled"},
        {"ocr", "o-1",
         R"({"type":"ocr_request","ocr_id":"o-1","client_id":"c-1","owner_user_id":"u-1","request":{"image_url":")" +
             image + R"(","max_tokens":0,"temperature":0.0}})",
         R"({"type":"ocr_cancel","ocr_id":"o-1"})", "info OCR cancel requested for o-1",
         "error OCR o-1 is already running", "ocr_response", "ocr_error", "OCR extraction cancelled"},
        {"talk", "t-1",
         R"({"type":"talk_request","talk_id":"t-1","client_id":"c-1","owner_user_id":"u-1","upload_url":")" + up +
             R"(","direct_audio":true,"request":{"text":"hello"}})",
         R"({"type":"talk_cancel","talk_id":"t-1"})", "info talk cancel requested for t-1",
         "error talk t-1 is already running", "talk_response", "talk_error", "speech synthesis cancelled"},
    };
  }

  // Needs registries_ to be set, which happens when a session builds its router. A name other than
  // "asr" or "ocr" falls through to the talk registry.
  CancelRegistry& registry(const std::string& kind) {
    if (kind == "asr") return registries_->asr;
    if (kind == "ocr") return registries_->ocr;
    return registries_->talks;
  }

  // Until `done` holds, polled every 10 ms; false after `limit`.
  static async::Awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
    return node_test::holds_within(std::move(done), limit);
  }

  // Another holder takes the gate; then the kind's request is sent and waits there, registered.
  async::Awaitable<std::optional<work_gate::WorkPermit>> queue_behind_gate(Kind k) {
    std::optional<work_gate::WorkPermit> held = gate_.try_acquire("relay", "other");
    // EXPECT is used inside the coroutines because a fatal ASSERT expands to a plain return, which
    // a coroutine body may not contain.
    EXPECT_TRUE(held.has_value());
    EXPECT_TRUE(relay_->send_text(k.request));
    // Tests registries_ first, since it is empty until the router has been made. A size of 1 shows
    // that the id is taken, which both the duplicate and the cancel tests depend on.
    auto registered_wait = until([&] { return registries_ && registry(k.name).size() == 1; });
    const bool registered = co_await std::move(registered_wait);
    EXPECT_TRUE(registered) << k.name;
    co_return held;
  }
  // Once the gate is free again, stops the session.
  async::Awaitable<void> finish_when_idle(Running running) {
    auto idle_wait = until([&] { return !gate_.current().busy; });
    const bool idle = co_await std::move(idle_wait);
    EXPECT_TRUE(idle);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  }

  // The "node:job" payloads of `id`, in order.
  std::vector<json> jobs(const std::string& id) const {
    std::vector<json> out;
    for (const auto& e : events_->events()) {
      if (e.name == "node:job" && e.payload.value("job_id", "") == id) out.push_back(e.payload);
    }
    return out;
  }
  // Counts over the current relay's whole recording, so loops over the kinds replace relay_ to
  // start again from zero.
  std::size_t frames_of(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& f : relay_->frames()) n += f.type == type ? 1 : 0;
    return n;
  }

  // Set by the router factory in media_options(), and set anew for each session started with those
  // options.
  std::optional<CancelRegistries> registries_;
  node_test::LoopbackHttpServer files_;
};

TEST_F(RelayMediaRequests, ADuplicateIdIsRefusedWithItsLogTextAndNoReplyWhileTheFirstCompletes) {
  for (const Kind& k : kinds()) {
    events_ = std::make_shared<node_test::RecordingEvents>();
    // The closure stays a named local because the coroutine reaches its captures through it; it
    // must live until run_async() returns.
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(media_options(), config());
      Running running = co_await std::move(starting);
      co_await next("auth");
      auto queueing = queue_behind_gate(k);
      std::optional<work_gate::WorkPermit> held = co_await std::move(queueing);
      // The first request still waits at the gate, so its id is certain to be in use when the
      // second arrives. That the refusal comes while the permit is held shows the duplicate check
      // does not wait for the gate.
      EXPECT_TRUE(relay_->send_text(k.request));
      // For the first kind, "error ASR a-1 is already running" becomes the message "ASR a-1 is
      // already running", with the level in its own field.
      const std::string refusal = R"(node:log {"level":"error","message":")" + k.duplicate.substr(6) + R"("})";
      const Status refused = co_await until_event(refusal);
      EXPECT_TRUE(refused) << refused.error().message();
      // Only after the refusal has been seen: freed earlier, the first request could finish and
      // the second would then be no duplicate.
      held.reset();
      const json reply = co_await next(k.reply);
      EXPECT_EQ(reply.value("owner_user_id", ""), "u-1") << reply.dump();
      // The reply alone does not show that the end event has been recorded, so the job events are
      // awaited separately.
      auto ended_wait = until([&] { return jobs(k.id).size() == 2; });
      const bool ended = co_await std::move(ended_wait);
      EXPECT_TRUE(ended) << k.name;
      auto ending = finish_when_idle(std::move(running));
      co_await std::move(ending);
    };
    ASSERT_TRUE(run_async(body(), 30s)) << k.name;
    EXPECT_EQ(frames_of(k.reply), 1u) << k.name;
    EXPECT_EQ(frames_of(k.error), 0u) << k.name;
    const std::vector<json> job = jobs(k.id);
    ASSERT_EQ(job.size(), 2u) << k.name << ": one start and one end, for the first request only";
    EXPECT_EQ(job[0]["state"], "started");
    EXPECT_EQ(job[1]["state"], "done");
    std::size_t refusals = 0;
    for (const std::string& line : logs()) refusals += line == k.duplicate ? 1 : 0;
    EXPECT_EQ(refusals, 1u) << k.name;
    // A fresh relay for the next kind, replaced only after this session has finished and its
    // frames have been counted.
    relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token_, std::nullopt});
  }
  EXPECT_TRUE(empty_dir(talk_area()));
}

TEST_F(RelayMediaRequests, ACancelWhileWaitingForTheGateStillStartsThenEndsCancelled) {
  for (const Kind& k : kinds()) {
    events_ = std::make_shared<node_test::RecordingEvents>();
    json error;
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(media_options(), config());
      Running running = co_await std::move(starting);
      co_await next("auth");
      auto queueing = queue_behind_gate(k);
      std::optional<work_gate::WorkPermit> held = co_await std::move(queueing);
      // The request is registered but has no permit yet, so the cancel has to be remembered until
      // its turn comes.
      EXPECT_TRUE(relay_->send_text(k.cancel));
      const std::string cancel_line = R"(node:log {"level":"info","message":")" + k.cancel_log.substr(5) + R"("})";
      // Waits for proof that the cancel was handled before the gate is freed; otherwise the
      // request could run to completion first.
      const Status logged = co_await until_event(cancel_line);
      EXPECT_TRUE(logged) << logged.error().message();
      held.reset();
      error = co_await next(k.error);
      auto ending = finish_when_idle(std::move(running));
      co_await std::move(ending);
    };
    ASSERT_TRUE(run_async(body(), 30s)) << k.name;
    EXPECT_EQ(error.value("error", ""), k.cancelled) << error.dump();
    // The "?" default sets a missing field apart from an empty one.
    EXPECT_EQ(error.value("owner_user_id", "?"), "u-1");
    EXPECT_EQ(frames_of(k.reply), 0u);
    const std::vector<json> job = jobs(k.id);
    ASSERT_EQ(job.size(), 2u) << k.name;
    EXPECT_EQ(job[0]["state"], "started") << k.name;
    EXPECT_EQ(job[0]["client_id"], "c-1");
    // Compares the whole payload, so an extra field such as an error text would fail here.
    EXPECT_EQ(job[1], (json{{"job_id", k.id}, {"kind", k.name}, {"state", "cancelled"}}));
    relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token_, std::nullopt});
  }
  EXPECT_TRUE(empty_dir(talk_area()));
}

TEST_F(RelayMediaRequests, ACancelDuringDiarizationEndsFailed) {
  const fs::path pid_file = dir_ / "diarize.pid";
  // Transcription succeeds at once while diarization writes its pid and hangs, which puts the
  // cancel in the second stage.
  use_rules(R"({"args":["speech","transcribe"],"media":{}},{"args":["speech","diarize"],"pid_file":")" +
            pid_file.string() + R"(","hang":true})");
  json error;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(media_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(R"({"type":"asr_request","asr_id":"a-2","owner_user_id":"u-1",)"
                                  R"("request":{"audio_url":")" + files_.url("/a.flac") + R"(","diarize":true}})"));
    // The pid file shows that the diarization child is running, so the cancel cannot land in the
    // transcription stage.
    const bool diarizing = co_await node_test::file_appears(pid_file, 10s);
    EXPECT_TRUE(diarizing);
    EXPECT_TRUE(relay_->send_text(R"({"type":"asr_cancel","asr_id":"a-2"})"));
    error = co_await next("asr_error");
    auto ending = finish_when_idle(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(error, (json{{"type", "asr_error"}, {"asr_id", "a-2"}, {"owner_user_id", "u-1"},
                         {"error", "speaker diarization cancelled"}}));
  const std::vector<json> job = jobs("a-2");
  ASSERT_EQ(job.size(), 2u);
  // The request carries no client_id, and the start event reports that as an empty string instead
  // of leaving it out.
  EXPECT_EQ(job[0], (json{{"job_id", "a-2"}, {"kind", "asr"}, {"state", "started"}, {"client_id", ""},
                          {"prompt", "remote audio"}, {"model", "ostrel speech transcribe"}}));
  // The error text says cancelled, yet the job ends as "failed", unlike a cancel at the gate or
  // during synthesis.
  EXPECT_EQ(job[1]["state"], "failed");
  const int pid = node_test::wait_for_pid_file(pid_file, 1s);
  // The rule hangs, so the child is gone only if the cancel ended it.
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
}

TEST_F(RelayMediaRequests, AnAbsentLanguageIsOmittedFromTheResponse) {
  struct Case {
    std::string request_extra;
    std::optional<std::string> language;
  };
  const std::vector<Case> cases = {{"", std::nullopt}, {R"(,"language":"de")", "de"}};
  std::vector<json> replies;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(media_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    for (const Case& c : cases) {
      // The extra text goes in after the URL's closing quote: the second case yields
      // {"audio_url":"...","language":"de"}. Both cases use the id a-3, so the next request is
      // sent only once the previous reply is in.
      EXPECT_TRUE(relay_->send_text(R"({"type":"asr_request","asr_id":"a-3","owner_user_id":"",)"
                                    R"("request":{"audio_url":")" + files_.url("/a.flac") + "\"" + c.request_extra +
                                    "}}"));
      replies.push_back(co_await next("asr_response"));
    }
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Whole frames are compared, so a null or empty language would fail the first case. The text
    // is "heard 20 bytes", which shows that the download reached the runtime without being cut at
    // a NUL.
    json expected{{"type", "asr_response"}, {"asr_id", "a-3"}, {"owner_user_id", ""},
                  {"text", "heard " + std::to_string(kFlac.size()) + " bytes"}};
    if (cases[i].language) expected["language"] = *cases[i].language;
    EXPECT_EQ(replies[i], expected);
  }
}

TEST_F(RelayMediaRequests, SynthesisAnswersInlineOrUploadedAndNeverLeavesTheWav) {
  struct Case {
    // Becomes part of the talk id: "upload fails" gives "t-upload fails".
    std::string name;
    bool direct;
    std::string upload;
    std::string reply;  // the reply's type
    std::string end;
  };
  const std::vector<Case> cases = {
      {"inline", true, "/up", "talk_response", "done"},
      {"uploaded", false, "/up", "talk_response", "done"},
      {"upload fails", false, "/up-500", "talk_error", "failed"},
  };
  std::vector<json> replies;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(media_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    for (const Case& c : cases) {
      EXPECT_TRUE(relay_->send_text(R"({"type":"talk_request","talk_id":"t-)" + c.name + R"(","upload_url":")" +
                                    files_.url(c.upload) + R"(","direct_audio":)" + (c.direct ? "true" : "false") +
                                    R"(,"owner_user_id":"u-9","request":{"text":" Hi "}})"));
      replies.push_back(co_await next(c.reply));
      auto ended_wait = until([&] { return jobs("t-" + c.name).size() == 2; });
      const bool ended = co_await std::move(ended_wait);
      EXPECT_TRUE(ended) << c.name;
      // Checked once without polling, so the WAV has to be gone by the time the end event is
      // recorded, after a failed upload too.
      EXPECT_TRUE(empty_dir(talk_area())) << c.name << ": the WAV is removed";
    }
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  ASSERT_EQ(replies.size(), cases.size());
  EXPECT_TRUE(replies[0].contains("audio_data"));
  EXPECT_FALSE(replies[0].contains("audio_url"));
  EXPECT_EQ(replies[1]["audio_url"], "https://cdn.example/t.wav");
  EXPECT_FALSE(replies[1].contains("audio_data"));
  // Only the first two cases succeed; the third reply is an error and is compared whole below.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i]["sample_rate"], 24000);
    EXPECT_EQ(replies[i]["duration_seconds"], 1.5);
    EXPECT_EQ(replies[i]["output_format"], "wav");
    EXPECT_EQ(replies[i]["owner_user_id"], "u-9");
  }
  // The error names the HTTP status and leaves out the response body, which was "no".
  EXPECT_EQ(replies[2], (json{{"type", "talk_error"}, {"talk_id", "t-upload fails"}, {"owner_user_id", "u-9"},
                              {"error", "upload failed: 500 Internal Server Error"}}));
  for (const Case& c : cases) {
    const std::vector<json> job = jobs("t-" + c.name);
    ASSERT_EQ(job.size(), 2u) << c.name;
    EXPECT_EQ(job[0]["prompt"], " Hi ") << "the text unchanged";
    EXPECT_EQ(job[1]["state"], c.end) << c.name;
  }
  const std::vector<node_test::RecordedRequest> seen = files_.requests();
  std::vector<std::string> uploads;
  for (const auto& r : seen) {
    // A prefix test that keeps both "/up" and "/up-500".
    if (r.path.rfind("/up", 0) != 0) continue;
    uploads.push_back(r.path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "audio/wav");
    // nullopt means that the header is absent, not merely empty.
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    // The body starts with the WAV data itself, with no form wrapping around it.
    EXPECT_EQ(r.body.rfind("RIFF", 0), 0u);
  }
  EXPECT_EQ(uploads, (std::vector<std::string>{"/up", "/up-500"})) << "nothing uploaded for inline audio";
}

TEST_F(RelayMediaRequests, ACancelDuringSynthesisKillsTheChildAndRemovesTheWav) {
  const fs::path pid_file = dir_ / "talk.pid";
  // The child writes "partial" to the path after --output and then hangs, leaving an unfinished
  // WAV for the session to clean up.
  use_rules(R"({"args":["speech","synthesize"],"arg_files":[{"after":"--output","content":"partial"}],"pid_file":")" +
            pid_file.string() + R"(","hang":true})");
  json error;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(media_options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(R"({"type":"talk_request","talk_id":"t-9","owner_user_id":"","upload_url":")" + files_.url("/up") +
                                  R"(","request":{"text":"hi"}})"));
    // The output is written after the pid: once it is there the child is well under way.
    const bool started = co_await node_test::file_appears(talk_area() / "t-9.wav", 10s);
    EXPECT_TRUE(started);
    EXPECT_TRUE(relay_->send_text(R"({"type":"talk_cancel","talk_id":"t-9"})"));
    error = co_await next("talk_error");
    auto ending = finish_when_idle(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(error, (json{{"type", "talk_error"}, {"talk_id", "t-9"}, {"owner_user_id", ""},
                         {"error", "speech synthesis cancelled"}}));
  const std::vector<json> job = jobs("t-9");
  ASSERT_EQ(job.size(), 2u);
  // Here the job ends as "cancelled", where a cancel during diarization ends as "failed".
  EXPECT_EQ(job[1]["state"], "cancelled");
  EXPECT_TRUE(empty_dir(talk_area()));
  const int pid = node_test::wait_for_pid_file(pid_file, 1s);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_TRUE(files_.requests().empty()) << "nothing is uploaded";
}

TEST_F(RelayMediaRequests, ASynthesisUploadStallsOutWithinTheSessionsUploadLimit) {
  AgentOptions o = media_options();
  // Has to be set before start(), which is given these options.
  o.upload_limits.stall = 300ms;
  json error;
  std::chrono::steady_clock::duration took{};
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    const auto sent = std::chrono::steady_clock::now();
    // Leaves out direct_audio, and the audio is then uploaded, here to the handler that never
    // answers.
    EXPECT_TRUE(relay_->send_text(R"({"type":"talk_request","talk_id":"t-slow","upload_url":")" +
                                  files_.url("/up-silent") + R"(","owner_user_id":"u-9","request":{"text":"Hi"}})"));
    // The built-in stall limit is two minutes: only the session's own ends it this soon.
    error = co_await next("talk_error", 20s);
    took = std::chrono::steady_clock::now() - sent;
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  // Longer than the 20 s wait inside, so a missing reply is reported by that wait and not by the
  // outer limit.
  ASSERT_TRUE(run_async(body(), 40s));
  EXPECT_EQ(error.value("talk_id", ""), "t-slow");
  EXPECT_NE(error.value("error", "").find("timed out"), std::string::npos) << error.dump();
  // Far above the 300 ms limit to allow for a slow machine, yet far below the built-in two
  // minutes.
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(empty_dir(talk_area()));
}

}  // namespace
}  // namespace node_lib::agent
