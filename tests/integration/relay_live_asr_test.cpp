// Live transcription driven by the fake relay through a real session to the fake runtime's streaming
// mode: refused starts, the gate tried and never waited for, the order and budget of audio frames,
// stop, cancel, and what the end of the relay session does to a running session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The session used by almost every test: 36 characters in lower case with hyphens, the only form
// of id that a start accepts.
constexpr char kId[] = "9f0c1d2e-3a4b-4c5d-8e6f-a1b2c3d4e5f6";
constexpr char kOtherId[] = "0a1b2c3d-4e5f-4a6b-8c7d-e8f9a0b1c2d3";

// With its defaults this is a start the node accepts; a test changes one argument to get a
// refusal. The extra text goes in before the closing brace and so has to begin with a comma.
std::string start_frame(const std::string& id, std::uint32_t sample_rate = 16000,
                        const std::string& format = "pcm-s16le", std::uint32_t protocol = 1,
                        const std::string& extra = "") {
  // The text is joined without escaping, so ids, formats and extras must already be fit to stand
  // inside JSON.
  return R"({"type":"asr_stream_start","session_id":")" + id + R"(","protocol":)" + std::to_string(protocol) +
         R"(,"sample_rate":)" + std::to_string(sample_rate) + R"(,"input_format":")" + format + "\"" + extra + "}";
}
std::string stop_frame(const std::string& id) { return R"({"type":"asr_stream_stop","session_id":")" + id + "\"}"; }
std::string cancel_frame(const std::string& id) {
  return R"({"type":"asr_stream_cancel","session_id":")" + id + "\"}";
}

// Recognisable audio: payload `n` of `bytes` bytes.
std::string payload(std::uint32_t n, std::size_t bytes) {
  std::string p(bytes, '\0');
  // Byte i is (31n + i) mod 256: payload 1 starts with 31, 32 and payload 2 with 62, 63. A payload
  // that is lost, repeated or moved therefore changes the audio the runtime records.
  for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>((n * 31 + i) & 0xff);
  return p;
}

std::string audio_frame(const std::string& id, std::uint32_t sequence, const std::string& pcm) {
  // The id goes in as its 36 characters of text, so the audio starts at byte 44: 4 for the tag, 36
  // for the id and 4 for the sequence number.
  std::string f = "ASR1" + id;
  // Highest byte first: sequence 258 becomes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((sequence >> shift) & 0xff));
  return f + pcm;
}

// Only the inner event; the tests put the message type and the session id around it before they
// compare.
json error_event(const std::string& code, const std::string& message) {
  return json{{"protocol", 1}, {"type", "error"}, {"code", code}, {"message", message}};
}

// A test pins a runtime with use_stream(), opens the session with serve(), drives it with frames
// and closes it with end(). Between two runs under one id it calls session_over(), since the id
// and the gate must be free again before the next start.
class RelayLiveAsr : public node_test::AgentSessionTest {
 protected:
  // The runtime answers its version, then runs `stream_rule` for the streaming command line.
  node_test::FakeOstrel& use_stream(const std::string& stream_rule) {
    // Each call gets a folder of its own, runtime1, runtime2 and so on, so a test can pin a second
    // runtime without writing over the first. The rule is passed as bare members, without braces,
    // because it is put inside an object here.
    return runtime_.pin(dir_ / ("runtime" + std::to_string(++pins_)),
                        R"({"rules":[{"args":["--version"],"stdout":"ostrel 9.9.9\n"},)"
                        R"({"args":["speech","transcribe","-","--stream"],)" +
                            stream_rule + R"(}],"default":{"exit":2,"stderr":"unknown command\n"}})");
  }

  // Reads the runtime at the time of the call, so use_stream() has to come before the session is
  // started.
  AgentOptions live_options() const {
    AgentOptions o = options();
    o.runtime = runtime_.runtime();
    return o;
  }

  fs::path pid_file() const { return dir_ / "stream.pid"; }
  fs::path audio_file() const { return dir_ / "audio.bin"; }

  // The streaming runs the fake has seen.
  std::vector<std::vector<std::string>> stream_runs(const node_test::FakeOstrel& fake) const {
    std::vector<std::vector<std::string>> out;
    for (auto& run : fake.runs()) {
      // Leaves out the version calls. The length is tested first, as those have fewer than four
      // arguments.
      if (run.size() > 3 && run[3] == "--stream") out.push_back(run);
    }
    return out;
  }

  // The next live-transcription event message; null (with a failure) when none comes in time.
  async::Awaitable<json> next_event(std::chrono::milliseconds limit = 10s) { return next("asr_stream_event", limit); }

  // Every live-transcription event message the relay has received, in order.
  std::vector<json> all_events() const {
    // Reads the relay's whole record, including events that a test has already waited for, so
    // totals cover everything sent during the test.
    std::vector<json> out;
    for (const auto& f : relay_->frames()) {
      if (f.type == "asr_stream_event") out.push_back(f.json());
    }
    return out;
  }

  // Until `done` holds, polled every 10 ms; false after `limit`.
  static async::Awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
    // Not a coroutine itself: the condition is moved into the awaitable it returns, so nothing
    // here needs to stay alive while the caller waits.
    return node_test::holds_within(std::move(done), limit);
  }

  async::Awaitable<bool> gate_idle() {
    auto idle = until([this] { return !gate_.current().busy; });
    co_return co_await std::move(idle);
  }

  // The session, started and announced.
  async::Awaitable<Running> serve() {
    auto starting = start(live_options(), config());
    Running running = co_await std::move(starting);
    // Returns only after the auth frame, so the caller can send its frames right away.
    co_await next("auth");
    co_return running;
  }
  async::Awaitable<void> end(Running running) {
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  }

  // Until the gate is free and the session's entry gone (it goes right after the gate opens; a
  // start in between would be refused).
  async::Awaitable<void> session_over() {
    const bool idle = co_await gate_idle();
    EXPECT_TRUE(idle);
    auto settling = async::sleep_for(50ms);
    co_await std::move(settling);
  }

  // Opens `kId` on a runtime that writes its pid and hangs, sends `audio`, and expects the session
  // to fail with `code` and `message`, its runtime killed and the gate free again.
  async::Awaitable<void> expect_failure(std::vector<std::string> audio, std::string code, std::string message) {
    // A test runs several sessions one after another. A pid file left by the previous one would be
    // read at once and name a process that is already dead, and the kill check would then prove
    // nothing.
    fs::remove(pid_file());
    const bool opened = co_await open_session();
    EXPECT_TRUE(opened);
    // The pid has to be read before any audio goes out, since the audio is what gets the runtime
    // killed.
    const int pid = node_test::wait_for_pid_file(pid_file(), 5s);
    // All frames are sent without waiting for an answer; those behind the faulty one reach a
    // session that has already failed and must not cause a second error.
    for (std::string& f : audio) EXPECT_TRUE(relay_->send_binary(std::move(f)));
    const json failed = co_await next_event();
    EXPECT_EQ(failed, (json{{"type", "asr_stream_event"}, {"session_id", kId}, {"event", error_event(code, message)}}));
    EXPECT_TRUE(node_test::process_ends_within(pid, 5s)) << "the runtime is killed";
    // The next case uses the same id, so it can begin only when this session's entry is gone as
    // well.
    auto over = session_over();
    co_await std::move(over);
  }

  // Starts `kId` and reads its "ready"; false when it did not come.
  async::Awaitable<bool> open_session() {
    // Uses the accepted defaults and passes only once the runtime has reported in, so the audio
    // that follows goes to a running stream.
    EXPECT_TRUE(relay_->send_text(start_frame(kId)));
    const json ready = co_await next_event();
    EXPECT_EQ(ready.value("session_id", ""), kId) << ready.dump();
    co_return ready.is_object() && ready["event"].value("type", "") == "ready";
  }

  std::string read_file(const fs::path& p) const {
    // Binary, so no byte of the audio is translated. A file that does not exist reads as an empty
    // string and then fails the comparison.
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  int pins_ = 0;
};

TEST_F(RelayLiveAsr, AStartWithParametersOutsideProtocolOneIsRefusedAsUnsupportedAndStartsNothing) {
  struct Case {
    std::string name;
    std::string frame;
    // Kept apart from the frame because the refusal must repeat the id exactly as it was sent,
    // even where the id itself is the fault.
    std::string id;  // as sent
  };
  // Each start is wrong in one point only. In the id without hyphens each hyphen is replaced by a
  // 0, so it still has 36 characters and a check of the length alone would let it pass.
  const std::vector<Case> cases{
      {"48 kHz", start_frame(kId, 48000), kId},
      {"upper-case id", start_frame("9F0C1D2E-3A4B-4C5D-8E6F-A1B2C3D4E5F6"), "9F0C1D2E-3A4B-4C5D-8E6F-A1B2C3D4E5F6"},
      {"id without hyphens", start_frame("9f0c1d2e03a4b04c5d08e6f0a1b2c3d4e5f6"), "9f0c1d2e03a4b04c5d08e6f0a1b2c3d4e5f6"},
      {"upper-case format", start_frame(kId, 16000, "PCM-S16LE"), kId},
      {"protocol 2", start_frame(kId, 16000, "pcm-s16le", 2), kId},
  };
  // This runtime would serve any stream it is asked for, so an empty list of runs shows that the
  // refusal came before the runtime was started.
  node_test::FakeOstrel& fake = use_stream(R"("asr_stream":{})");
  const auto body = [&]() -> async::Awaitable<void> {
    auto serving = serve();
    Running running = co_await std::move(serving);
    for (const Case& c : cases) {
      EXPECT_TRUE(relay_->send_text(c.frame));
      const json got = co_await next_event();
      // One code and one text for every case: a bad id is reported with the same words as a wrong
      // rate or format.
      EXPECT_EQ(got, (json{{"type", "asr_stream_event"},
                           {"session_id", c.id},
                           {"event", error_event("unsupported_stream", "protocol v1 requires pcm-s16le at 16000 Hz")}}))
          << c.name;
      // A refused start must not keep the device, not even until the next frame.
      EXPECT_FALSE(gate_.current().busy) << c.name;
    }
    auto ending = end(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  EXPECT_TRUE(stream_runs(fake).empty());
  EXPECT_EQ(all_events().size(), cases.size());
  // The reason goes to the relay alone; nothing is added to the node's own log.
  EXPECT_TRUE(logs().empty()) << "a refusal is never logged";
}

TEST_F(RelayLiveAsr, AStartWhileTheGateIsHeldIsRefusedAtOnceAndASecondSessionLeavesTheFirstAlone) {
  node_test::FakeOstrel& fake = use_stream(R"("asr_stream":{"audio_file":")" + audio_file().string() + R"("})");
  const auto body = [&]() -> async::Awaitable<void> {
    auto serving = serve();
    Running running = co_await std::move(serving);
    const json busy{{"type", "asr_stream_event"},
                    {"session_id", kId},
                    {"event", error_event("node_busy", "node inference slot is busy")}};
    {
      // A generation job holds the device: refused without waiting for it.
      std::optional<work_gate::WorkPermit> job = gate_.try_acquire("relay", "job-1");
      EXPECT_TRUE(job.has_value());
      EXPECT_TRUE(relay_->send_text(start_frame(kId)));
      // The permit is still held while this waits, so an answer can come only if the start does
      // not queue for the device.
      const json refused = co_await next_event(5s);
      EXPECT_EQ(refused, busy);
      // The refusal leaves the current holder in place.
      EXPECT_EQ(gate_.current().job_id, "job-1");
    }
    EXPECT_TRUE(stream_runs(fake).empty());

    const bool opened = co_await open_session();
    EXPECT_TRUE(opened);
    // A live session takes the gate like any other job from the relay, with its session id as the
    // job id.
    EXPECT_EQ(gate_.current().source, "relay");
    EXPECT_EQ(gate_.current().job_id, kId);
    // A different, valid id, so the refusal comes from the device being in use and not from a
    // repeated id.
    EXPECT_TRUE(relay_->send_text(start_frame(kOtherId)));
    const json second = co_await next_event(5s);
    EXPECT_EQ(second, (json{{"type", "asr_stream_event"},
                            {"session_id", kOtherId},
                            {"event", error_event("node_busy", "node inference slot is busy")}}));
    // The first goes on: its audio reaches the runtime and its stop ends it.
    const std::string pcm = payload(1, 640);
    // Numbered 1, the first of its session: the refused second start must not have disturbed the
    // count of the running one.
    EXPECT_TRUE(relay_->send_binary(audio_frame(kId, 1, pcm)));
    EXPECT_TRUE(relay_->send_text(stop_frame(kId)));
    const json final_event = co_await next_event();
    // The number of bytes is the runtime's own count and equals the one payload sent; "eof" shows
    // that the runtime ended because its input was closed and not because it was killed.
    EXPECT_EQ(final_event["event"], (json{{"protocol", 1}, {"type", "final"}, {"reason", "eof"}, {"audioBytes", 640}}));
    EXPECT_EQ(final_event.value("session_id", ""), kId);
    const bool idle = co_await gate_idle();
    EXPECT_TRUE(idle);
    auto ending = end(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  // Of three starts only the accepted one reached the runtime.
  EXPECT_EQ(stream_runs(fake).size(), 1u);
  EXPECT_EQ(read_file(audio_file()), payload(1, 640));
  EXPECT_EQ(all_events().size(), 4u) << "busy, ready, busy, final";
  EXPECT_TRUE(logs().empty());
}

TEST_F(RelayLiveAsr, TheRuntimesReadyIsForwardedUnchangedWithTheRequestedBackendAndLanguage) {
  struct Case {
    std::string extra;  // members added to the start
    // Starts with the backend's name, which is also the one the ready event is expected to report.
    std::vector<std::string> tail;  // the command line after "--backend"
  };
  // Without a backend the command gets "auto". A language of blanks counts as none, so
  // "--language" is left out and not passed with an empty value.
  const std::vector<Case> cases{
      {"", {"auto", "--jsonl", "--quiet"}},
      {R"(,"backend":"qwen","language":"de")", {"qwen", "--jsonl", "--quiet", "--language", "de"}},
      {R"(,"backend":"parakeet","language":"  ")", {"parakeet", "--jsonl", "--quiet"}},
  };
  node_test::FakeOstrel& fake = use_stream(R"("asr_stream":{})");
  const auto body = [&]() -> async::Awaitable<void> {
    auto serving = serve();
    Running running = co_await std::move(serving);
    for (const Case& c : cases) {
      EXPECT_TRUE(relay_->send_text(start_frame(kId, 16000, "pcm-s16le", 1, c.extra)));
      const json ready = co_await next_event();
      // The backend in the event is the one the runtime was started with, so this also checks that
      // the option reached the command line.
      EXPECT_EQ(ready, (json{{"type", "asr_stream_event"},
                             {"session_id", kId},
                             {"event", {{"protocol", 1}, {"type", "ready"}, {"sampleRate", 16000},
                                        {"inputFormat", "pcm-s16le"}, {"backend", c.tail.front()}}}}));
      EXPECT_TRUE(relay_->send_text(stop_frame(kId)));
      const json final_event = co_await next_event();
      EXPECT_EQ(final_event["event"].value("type", ""), "final") << final_event.dump();
      // Every case opens the same id again; a start sent before the old entry is gone would be
      // refused as busy.
      auto over = session_over();
      co_await std::move(over);
    }
    auto ending = end(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  const auto runs = stream_runs(fake);
  ASSERT_EQ(runs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The fixed part, followed by the case's own tail. The second case ends in "--backend qwen
    // --jsonl --quiet --language de".
    std::vector<std::string> want{"speech", "transcribe", "-",     "--stream",  "--input-format",
                                  "pcm-s16le", "--sample-rate", "16000", "--backend"};
    want.insert(want.end(), cases[i].tail.begin(), cases[i].tail.end());
    EXPECT_EQ(runs[i], want);
  }
}

TEST_F(RelayLiveAsr, AFrameOutOfOrderFailsTheSessionNamingTheExpectedAndReceivedNumbers) {
  struct Case {
    std::vector<std::uint32_t> sequences;
    std::string message;
  };
  // Counting starts at 1 and goes up by one with each accepted frame. After 1 and 2 the next must
  // be 3, so a repeated 2 is refused just like the gap from 1 to 3.
  const std::vector<Case> cases{
      {{0}, "expected audio frame 1, received 0"},
      {{1, 2, 2}, "expected audio frame 3, received 2"},
      {{1, 3}, "expected audio frame 2, received 3"},
  };
  // The runtime gives no final and never exits, so its end can only come from the session killing
  // it.
  use_stream(R"("pid_file":")" + pid_file().string() + R"(","asr_stream":{"final":false},"hang":true)");
  const auto body = [&]() -> async::Awaitable<void> {
    auto serving = serve();
    Running running = co_await std::move(serving);
    for (const Case& c : cases) {
      std::vector<std::string> audio;
      // The payloads are small, three of 320 bytes at most, so the queue's limits cannot be what
      // fails the session.
      for (std::uint32_t s : c.sequences) audio.push_back(audio_frame(kId, s, payload(s, 320)));
      auto failing = expect_failure(std::move(audio), "frame_sequence_error", c.message);
      co_await std::move(failing);
    }
    auto ending = end(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  // Three cases with a ready and an error each make six; frames after the fault and the killed
  // runtime add nothing.
  EXPECT_EQ(all_events().size(), 2 * cases.size()) << "ready and one error each";
  EXPECT_TRUE(logs().empty());
}

TEST_F(RelayLiveAsr, AudioTheRuntimeDoesNotTakeFailsTheSessionOnceTheQueueIsOverItsBudget) {
  struct Case {
    std::string name;
    std::size_t large;  // 6,400-byte payloads first
    std::size_t small;  // then 2-byte payloads
  };
  // The first case sends 60 × 6,400 = 384,000 bytes, far over the byte limit even after the pipe
  // has taken its share. The second sends 20 × 6,400 + 60 × 2 = 128,120 bytes, which stays under
  // it, so only the number of waiting payloads can fail that session.
  const std::vector<Case> cases{
      {"more than 163,840 bytes", 60, 0},
      {"a 51st payload", 20, 60},
  };
  // The runtime never reads its input: the pipe fills, then the queue.
  use_stream(R"("pid_file":")" + pid_file().string() + R"(","asr_stream":{"read_audio":false},"hang":true)");
  const auto body = [&]() -> async::Awaitable<void> {
    auto serving = serve();
    Running running = co_await std::move(serving);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> audio;
      std::uint32_t seq = 0;
      // The numbers run on from the large payloads into the small ones, so the order check passes
      // and the queue is the only thing that can fail.
      for (std::size_t i = 0; i < c.large + c.small; ++i) {
        ++seq;
        audio.push_back(audio_frame(kId, seq, payload(seq, i < c.large ? 6400 : 2)));
      }
      // The same code and text for both limits; the relay is not told which one was passed.
      auto failing =
          expect_failure(std::move(audio), "backpressure_exceeded", "node audio queue exceeded five seconds");
      co_await std::move(failing);
    }
    auto ending = end(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  EXPECT_EQ(all_events().size(), 2 * cases.size()) << "ready and one error each";
}

TEST_F(RelayLiveAsr, AStopGivesTheRuntimesFinalAfterEveryFrameSentBeforeItAndDropsTheFramesAfter) {
  node_test::FakeOstrel& fake = use_stream(R"("asr_stream":{"audio_file":")" + audio_file().string() + R"("})");
  // The audio sent ahead of the stop, joined in order; the runtime must have received exactly
  // this.
  std::string before;
  const auto body = [&]() -> async::Awaitable<void> {
    auto serving = serve();
    Running running = co_await std::move(serving);
    // No wait for "ready": the start is complete before the next frame is read.
    EXPECT_TRUE(relay_->send_text(start_frame(kId)));
    // Forty payloads and 20 × 6,400 + 20 × 2 = 128,040 bytes stay under both limits of the queue,
    // so the session cannot fail for backpressure even if the runtime is slow to start reading.
    for (std::uint32_t s = 1; s <= 40; ++s) {
      // Large and tiny payloads take turns, so a mistake in joining or ordering them moves bytes
      // that the file comparison will notice.
      const std::string pcm = payload(s, s % 2 == 0 ? 6400 : 2);
      before += pcm;
      EXPECT_TRUE(relay_->send_binary(audio_frame(kId, s, pcm)));
    }
    EXPECT_TRUE(relay_->send_text(stop_frame(kId)));
    // Numbered on correctly from 40, so the stop is the only reason to drop them. Had they been
    // let through, the byte count and the recorded audio would both be too large.
    for (std::uint32_t s = 41; s <= 45; ++s) EXPECT_TRUE(relay_->send_binary(audio_frame(kId, s, payload(s, 640))));
    // A cancel for a session the table does not hold gives nothing.
    EXPECT_TRUE(relay_->send_text(cancel_frame(kOtherId)));
    // Events wait in the relay's record, so ready can be read this late; it must still be the
    // first of the two.
    const json ready = co_await next_event();
    EXPECT_EQ(ready["event"].value("type", ""), "ready") << ready.dump();
    const json final_event = co_await next_event();
    EXPECT_EQ(final_event, (json{{"type", "asr_stream_event"},
                                 {"session_id", kId},
                                 {"event", {{"protocol", 1}, {"type", "final"}, {"reason", "eof"},
                                            {"audioBytes", before.size()}}}}));
    const bool idle = co_await gate_idle();
    EXPECT_TRUE(idle);
    // Leaves time for an answer to the late frames or to the cancel of the other id, which the
    // count of two events would show.
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);
    auto ending = end(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  EXPECT_EQ(read_file(audio_file()), before);
  EXPECT_EQ(all_events().size(), 2u) << "ready and final only";
  EXPECT_EQ(stream_runs(fake).size(), 1u);
  EXPECT_TRUE(logs().empty());
}

TEST_F(RelayLiveAsr, ACancelKillsTheRuntimeAndGivesExactlyOneCancelledFinal) {
  // One payload of 640 bytes is enough for a partial. With its own final switched off, the runtime
  // cannot be the source of the closing event, so the cancelled one must come from the node.
  use_stream(R"("pid_file":")" + pid_file().string() + R"(","asr_stream":{"partial_every":640,"final":false},"hang":true)");
  const auto body = [&]() -> async::Awaitable<void> {
    auto serving = serve();
    Running running = co_await std::move(serving);
    const bool opened = co_await open_session();
    EXPECT_TRUE(opened);
    const int pid = node_test::wait_for_pid_file(pid_file(), 5s);
    EXPECT_TRUE(relay_->send_binary(audio_frame(kId, 1, payload(1, 640))));
    // The partial proves that the audio went through the runtime, so the cancel meets a stream in
    // full use and not one that is just starting.
    const json partial = co_await next_event();
    EXPECT_EQ(partial["event"].value("type", ""), "partial") << partial.dump();
    EXPECT_TRUE(relay_->send_text(cancel_frame(kId)));
    const json cancelled = co_await next_event();
    // Unlike a final after a stop it has no byte count, since the killed runtime never reported
    // one.
    EXPECT_EQ(cancelled, (json{{"type", "asr_stream_event"},
                               {"session_id", kId},
                               {"event", {{"protocol", 1}, {"type", "final"}, {"reason", "cancelled"}}}}));
    EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
    // The entry has to be out of the way before the next two frames, which are meant to find no
    // session.
    const bool idle = co_await gate_idle();
    EXPECT_TRUE(idle);
    // Another cancel and a stop find no session: nothing more.
    EXPECT_TRUE(relay_->send_text(cancel_frame(kId)));
    EXPECT_TRUE(relay_->send_text(stop_frame(kId)));
    // Silence cannot be waited for directly, so the test allows 200 ms for a second final before
    // it counts.
    auto settling = async::sleep_for(200ms);
    co_await std::move(settling);
    auto ending = end(std::move(running));
    co_await std::move(ending);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  EXPECT_EQ(all_events().size(), 3u) << "ready, partial, cancelled";
  EXPECT_TRUE(logs().empty());
}

TEST_F(RelayLiveAsr, TheEndOfTheRelaySessionKillsTheRuntimeAndFreesTheGate) {
  struct Case {
    std::string name;
    bool drop;  // the relay drops the connection; otherwise the node is stopped
  };
  // The fixture and its relay are shared by both cases, so the events of the first are still on
  // record during the second.
  const std::vector<Case> cases{{"relay drops the connection", true}, {"node stops", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would read the first one's pid and check a process that has
    // long ended.
    fs::remove(pid_file());
    use_stream(R"("pid_file":")" + pid_file().string() + R"(","asr_stream":{"final":false},"hang":true)");
    // Declared outside the body, which sets it by reference once the runtime has written its file.
    int pid = 0;
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(live_options(), config());
      Running running = co_await std::move(starting);
      co_await next("auth");
      const bool opened = co_await open_session();
      EXPECT_TRUE(opened);
      pid = node_test::wait_for_pid_file(pid_file(), 5s);
      // A pid that was never written would make the later check for the process's end meaningless.
      EXPECT_GT(pid, 0);
      EXPECT_TRUE(relay_->send_binary(audio_frame(kId, 1, payload(1, 640))));
      EXPECT_TRUE(gate_.current().busy);
      if (c.drop) {
        EXPECT_TRUE(relay_->drop());
        // Polled, because the drop only starts the teardown and nothing tells the test when it is
        // done. In the other case finish returns after the teardown, so there the gate is read
        // just once.
        const bool idle = co_await gate_idle();
        EXPECT_TRUE(idle);
        EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
        // The dropped connection ends the relay session but not the node, which still has to be
        // stopped here.
        const bool finished = co_await finish(std::move(running));
        EXPECT_TRUE(finished);
      } else {
        const bool finished = co_await finish(std::move(running));
        EXPECT_TRUE(finished);
        EXPECT_FALSE(gate_.current().busy) << "the teardown waits for the writer, which the session holds";
        EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
      }
    };
    ASSERT_TRUE(run_async(body(), 60s));
    // After a drop there is no connection left to carry an event, so only the stopped node can be
    // held to this.
    if (!c.drop) {
      // The cancellation event still went out before the connection was dropped.
      const std::vector<json> events = all_events();
      ASSERT_FALSE(events.empty());
      // The last event on record belongs to this case, because it runs second. Stopping the node
      // looks to the relay just like a cancel it asked for itself.
      EXPECT_EQ(events.back()["event"], (json{{"protocol", 1}, {"type", "final"}, {"reason", "cancelled"}}));
    }
  }
}

}  // namespace
}  // namespace node_lib::agent
