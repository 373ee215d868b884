// Live transcription sessions against the fake runtime's streaming mode. A small driver plays the
// relay side: it takes the gate, starts the streaming child, hands it to the table, feeds audio into
// the session's entry, sets its control value and reads the events off the writer queue.
#include "runtime/asr_runner.hpp"
#include "runtime/asr_session_table.hpp"

#include "fakes/fake_ostrel.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace node_lib::asr_stream {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::TrySend;
using node_test::FakeOstrel;

constexpr char kId[] = "9f0c1d2e-3a4b-4c5d-8e6f-a1b2c3d4e5f6";

SessionLimits quick_limits() {
  SessionLimits l;
  l.tick = 20ms;
  l.idle = 300ms;
  l.stop_grace = 500ms;
  l.session = 1h;
  l.exit_drain = 2s;
  return l;
}

// For sessions whose runtime must answer a stop: on a loaded machine it can take far longer than
// the quick grace to start, take the audio and write its final, and the grace is not what they test.
SessionLimits answering_limits() {
  SessionLimits l = quick_limits();
  l.stop_grace = 5s;
  return l;
}

// Recognisable audio: payload `n` of `bytes` bytes.
std::string payload(std::size_t n, std::size_t bytes) {
  std::string p(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>((n * 31 + i) & 0xff);
  return p;
}

struct Received {
  std::string session_id;
  nlohmann::json event;
};

// The relay side of one relay session.
class Driver {
 public:
  Driver(work_gate::DeviceWorkGate gate, SessionLimits limits) : gate_(gate) {
    auto [tx, rx] = async::make_unbounded_queue<std::string>();
    writer_rx_ = std::move(rx);
    table_.emplace(gate_, std::move(tx), limits);
  }

  LiveAsrSessions& table() { return *table_; }
  const work_gate::DeviceWorkGate& gate() const { return gate_; }

  // Takes the gate and starts a session on `runtime`; false when refused.
  Awaitable<bool> start(fs::path runtime, protocol::AsrBackend backend, std::optional<std::string> language) {
    auto permit = gate_.try_acquire(work_gate::kSourceRelay, kId);
    if (!permit) co_return false;
    auto cmd = stream_command(runtime.string(), backend, language);
    auto child = platform::spawn(cmd, co_await asio::this_coro::executor);
    if (!child) {
      table_->send_error(kId, kSubprocessFailed, "could not start ostrel: " + child.error().message());
      co_return false;
    }
    auto begun = table_->begin(kId, std::move(*child), std::move(*permit));
    co_return co_await std::move(begun);
  }

  // Starts a session (backend "auto", no language) and reads its "ready"; false when either fails.
  Awaitable<bool> open(fs::path runtime) {
    const bool started = co_await start(runtime, protocol::AsrBackend::auto_, std::nullopt);
    EXPECT_TRUE(started);
    if (!started) co_return false;
    auto ready = co_await next_event();
    EXPECT_EQ(ready.value("type", ""), "ready") << ready.dump();
    co_return ready.value("type", "") == "ready";
  }

  // Offers one payload the way the relay side does: counted, then queued without waiting.
  Awaitable<TrySend> feed(std::string bytes) {
    auto locked = co_await table_->lock();
    auto it = locked->find(kId);
    if (it == locked->end()) co_return TrySend::closed;
    ActiveSession& s = it->second;
    s.queued_bytes->fetch_add(bytes.size());
    const std::size_t size = bytes.size();
    const auto sent = s.audio.try_send(std::move(bytes));
    if (sent == TrySend::sent) {
      ++s.last_sequence;
      s.last_activity->store(now_ms());
    } else {
      s.queued_bytes->fetch_sub(size);
    }
    co_return sent;
  }

  Awaitable<bool> control(SessionControl value) {
    auto locked = co_await table_->lock();
    auto it = locked->find(kId);
    if (it == locked->end()) co_return false;
    it->second.control.set(std::move(value));
    co_return true;
  }

  // The next event; nothing (with a test failure) when none comes within `limit`.
  Awaitable<std::optional<Received>> next(std::chrono::milliseconds limit = 5s) {
    auto receive = writer_rx_.receive();
    auto got = co_await async::with_timeout(limit, std::move(receive));
    if (!got || !*got) {
      ADD_FAILURE() << "no event within " << limit.count() << " ms";
      co_return std::nullopt;
    }
    auto message = nlohmann::json::parse(**got);
    EXPECT_EQ(message.value("type", ""), "asr_stream_event");
    co_return Received{message.value("session_id", ""), message["event"]};
  }

  // The next event's type, with a check of its session.
  Awaitable<nlohmann::json> next_event(std::chrono::milliseconds limit = 5s) {
    auto got = co_await next(limit);
    if (!got) co_return nlohmann::json();
    EXPECT_EQ(got->session_id, kId);
    co_return got->event;
  }

  // True once the session's entry is gone (bounded).
  Awaitable<bool> ended(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool empty = false;
      {
        auto locked = co_await table_->lock();
        empty = locked->empty();
      }
      if (empty) co_return true;
      if (std::chrono::steady_clock::now() > until) co_return false;
      co_await async::sleep_for(5ms);
    }
  }

  // Events queued but not yet read.
  std::size_t pending() const { return writer_rx_.size(); }

 private:
  work_gate::DeviceWorkGate gate_;
  async::QueueReceiver<std::string> writer_rx_;
  std::optional<LiveAsrSessions> table_;
};

std::string final_line(std::string_view reason) {
  return R"({"protocol":1,"type":"final","reason":")" + std::string(reason) + "\"}";
}

class AsrSession : public node_test::TempDirTest {
 protected:
  FakeOstrel& runtime(std::string_view scenario) { return fake_.pin(dir_.path(), scenario); }
  node_test::PinnedFakeOstrel fake_;
  work_gate::DeviceWorkGate gate_;
};

// Audio in, a stop, every byte written, stdin closed, the runtime's final forwarded; then the
// permit is back and the entry gone.
Awaitable<void> stop_after_audio(fs::path exe, fs::path audio_file, work_gate::DeviceWorkGate gate) {
  Driver d(gate, answering_limits());
  const bool started = co_await d.start(exe, protocol::AsrBackend::parakeet, std::string("en"));
  EXPECT_TRUE(started);
  auto ready = co_await d.next_event();
  EXPECT_EQ(ready, nlohmann::json::parse(R"({"protocol":1,"type":"ready","sampleRate":16000,)"
                                         R"("inputFormat":"pcm-s16le","backend":"parakeet"})"));
  EXPECT_TRUE(gate.current().busy);
  EXPECT_EQ(gate.current().job_id, kId);
  std::string expected;
  for (std::size_t i = 0; i < 24; ++i) {
    auto p = payload(i, 6400);
    expected += p;
    const auto sent = co_await d.feed(std::move(p));
    EXPECT_EQ(sent, TrySend::sent);
  }
  const bool stopped = co_await d.control(SessionControl::finish());
  EXPECT_TRUE(stopped);
  // Refused after the stop: the writer no longer takes audio (once it has seen the stop).
  co_await async::sleep_for(50ms);
  const auto late = co_await d.feed(payload(99, 6400));
  EXPECT_EQ(late, TrySend::closed);
  auto final_event = co_await d.next_event();
  EXPECT_EQ(final_event, nlohmann::json::parse(R"({"protocol":1,"type":"final","reason":"eof","audioBytes":153600})"));
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
  EXPECT_FALSE(gate.current().busy);
  EXPECT_EQ(d.pending(), 0U);
  EXPECT_EQ(node_test::read_text(audio_file), expected);
}

TEST_F(AsrSession, StopWritesEveryQueuedByteThenForwardsTheFinal) {
  const fs::path audio = dir_ / "audio.pcm";
  auto& rt = runtime(R"({"rules":[{"args":["speech","transcribe","-","--stream"],)"
                     R"("asr_stream":{"audio_file":")" + audio.string() + R"("}}]})");
  EXPECT_TRUE(node_test::run_async(stop_after_audio(rt.launcher(), audio, gate_)));
  ASSERT_EQ(rt.runs().size(), 1U);
  EXPECT_EQ(rt.runs()[0], (std::vector<std::string>{"speech", "transcribe", "-", "--stream", "--input-format",
                                                    "pcm-s16le", "--sample-rate", "16000", "--backend", "parakeet",
                                                    "--jsonl", "--quiet", "--language", "en"}));
}

// A runtime that writes its final and exits at once ends the session quietly, every time. A fast
// tick and a burst of events before the final give the exit every chance to be seen first.
Awaitable<void> final_then_exit(fs::path exe, work_gate::DeviceWorkGate gate, std::size_t partials,
                                bool with_audio) {
  auto limits = answering_limits();
  limits.tick = 1ms;
  Driver d(gate, limits);
  const bool opened = co_await d.open(exe);
  if (!opened) co_return;
  if (with_audio) {
    for (std::size_t i = 0; i < partials; ++i) {
      const auto sent = co_await d.feed(payload(i, 320));
      EXPECT_EQ(sent, TrySend::sent);
    }
    const bool stopped = co_await d.control(SessionControl::finish());
    EXPECT_TRUE(stopped);
  }
  for (std::size_t i = 0; i < partials; ++i) {
    auto partial = co_await d.next_event();
    EXPECT_EQ(partial.value("type", ""), "partial") << partial.dump();
    if (partial.value("type", "") != "partial") co_return;
  }
  auto last = co_await d.next_event();
  EXPECT_EQ(last.value("type", ""), "final") << last.dump();
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
  EXPECT_EQ(d.pending(), 0U);
  EXPECT_FALSE(gate.current().busy);
}

std::string partial_line(std::size_t revision) {
  return R"({"protocol":1,"type":"partial","utteranceId":"u1","revision":)" + std::to_string(revision) +
         R"(,"text":"some words so far","startMs":0,"endMs":)" + std::to_string(revision * 10) + "}";
}

TEST_F(AsrSession, AFinalWrittenJustBeforeExitIsNeverASubprocessFailure) {
  {
    // No audio: partials, the final and the exit come at once, before any audio could.
    constexpr std::size_t kPartials = 200;
    nlohmann::json lines = nlohmann::json::array();
    for (std::size_t i = 0; i < kPartials; ++i) lines.push_back(partial_line(i));
    lines.push_back(final_line("done"));
    auto& rt = runtime(R"({"default":{"asr_stream":{"read_audio":false,"lines":)" + lines.dump() + "}}}");
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(node_test::run_async(final_then_exit(rt.launcher(), gate_, kPartials, false))) << "round " << i;
    }
  }
  {
    // After audio and a stop: a partial per payload, the final at the end of input, the exit right
    // after it.
    auto& rt = runtime(R"({"default":{"asr_stream":{"partial_every":320}}})");
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(node_test::run_async(final_then_exit(rt.launcher(), gate_, 40, true))) << "round " << i;
    }
  }
}

// A cancel with audio still queued: exactly one cancelled final, the runtime killed.
Awaitable<void> cancel_with_audio_queued(fs::path exe, fs::path pid_file, work_gate::DeviceWorkGate gate) {
  Driver d(gate, quick_limits());
  const bool opened = co_await d.open(exe);
  if (!opened) co_return;
  // The runtime reads nothing: the pipe fills and the rest waits in the queue.
  for (std::size_t i = 0; i < 25; ++i) {
    const auto sent = co_await d.feed(payload(i, 6400));
    EXPECT_EQ(sent, TrySend::sent);
    co_await async::sleep_for(1ms);
  }
  std::size_t queued = 0;
  {
    auto locked = co_await d.table().lock();
    queued = locked->at(kId).queued_bytes->load();
  }
  EXPECT_GT(queued, 0U);
  const int pid = node_test::wait_for_pid_file(pid_file, 5s);
  const bool cancelled = co_await d.control(SessionControl::cancel());
  EXPECT_TRUE(cancelled);
  auto last = co_await d.next_event();
  EXPECT_EQ(last, nlohmann::json::parse(R"({"protocol":1,"type":"final","reason":"cancelled"})"));
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
  EXPECT_EQ(d.pending(), 0U);
  EXPECT_FALSE(gate.current().busy);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
}

TEST_F(AsrSession, CancelWithAudioQueuedGivesOneCancelledFinal) {
  const fs::path pid = dir_ / "pid";
  auto& rt = runtime(R"({"default":{"pid_file":")" + pid.string() +
                     R"(","asr_stream":{"read_audio":false},"hang":true}})");
  EXPECT_TRUE(node_test::run_async(cancel_with_audio_queued(rt.launcher(), pid, gate_)));
}

// One session that the test follows to its closing events.
struct Expectation {
  const char* name;
  std::string scenario;
  std::vector<SessionControl> controls;  // set after "ready", in order
  std::vector<std::string> events;       // every event after "ready", compared as JSON
};

Awaitable<void> follow(fs::path exe, work_gate::DeviceWorkGate gate, Expectation e, SessionLimits limits) {
  Driver d(gate, limits);
  const bool opened = co_await d.open(exe);
  if (!opened) {
    ADD_FAILURE() << e.name;
    co_return;
  }
  for (const auto& c : e.controls) {
    const bool set = co_await d.control(c);
    EXPECT_TRUE(set) << e.name;
  }
  for (const auto& want : e.events) {
    auto got = co_await d.next_event();
    EXPECT_EQ(got, nlohmann::json::parse(want)) << e.name;
  }
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone) << e.name;
  EXPECT_EQ(d.pending(), 0U) << e.name << ": more events than expected";
  EXPECT_FALSE(gate.current().busy) << e.name;
}

std::string error_json(std::string_view code, std::string_view message) {
  return error_event(code, message).dump();
}

TEST_F(AsrSession, EveryEndGivesItsClosingEvent) {
  const std::string tail(StderrTail::kLimit, 'e');
  const std::vector<Expectation> cases = {
      {"exit before the final, with stderr",
       R"({"default":{"asr_stream":{"read_audio":false},"stderr":"  model weights missing\n","exit":1}})",
       {},
       {error_json("subprocess_failed", "ostrel exited with exit status: 1: model weights missing")}},
      {"exit before the final, nothing on stderr", R"({"default":{"asr_stream":{"read_audio":false},"exit":3}})",
       {},
       {error_json("subprocess_failed", "ostrel exited with exit status: 3")}},
      {"killed by a signal", R"({"default":{"asr_stream":{"read_audio":false},"signal":9}})",
       {},
       {error_json("subprocess_failed", "ostrel exited with signal: 9 (SIGKILL)")}},
      {"only the last 8 KiB of stderr",
       R"({"default":{"asr_stream":{"read_audio":false},"stderr":"head ","stderr_bytes":20000,"exit":1}})",
       {},
       {error_json("subprocess_failed", "ostrel exited with exit status: 1: " + tail)}},
      {"empty line", R"({"default":{"asr_stream":{"lines":[""]},"hang":true}})",
       {},
       {error_json("invalid_cli_event", "CLI emitted malformed JSONL")}},
      {"not JSON", R"({"default":{"asr_stream":{"lines":["{\"protocol\":1,"]},"hang":true}})",
       {},
       {error_json("invalid_cli_event", "CLI emitted malformed JSONL")}},
      {"not a protocol-v1 event",
       R"({"default":{"asr_stream":{"lines":["{\"protocol\":2,\"type\":\"final\",\"reason\":\"x\"}"]},"hang":true}})",
       {},
       {error_json("invalid_cli_event", "CLI emitted an invalid protocol-v1 event")}},
      {"a 70,000-byte line", R"({"default":{"asr_stream":{"line_bytes":70000},"hang":true}})",
       {},
       {error_json("invalid_cli_event", "CLI JSONL event exceeded 64 KiB")}},
      {"events after the final are dropped, then a silent kill",
       R"({"default":{"asr_stream":{"read_audio":false,"lines":[)" + nlohmann::json(final_line("done")).dump() +
           R"(,"{\"protocol\":1,\"type\":\"commit\",\"utteranceId\":\"u\",\"revision\":0,\"text\":\"late\",)"
           R"(\"startMs\":0,\"endMs\":1}"]},"hang":true}})",
       {},
       {final_line("done")}},
      {"the runtime's own error is forwarded unchanged",
       R"({"default":{"asr_stream":{"read_audio":false,"lines":[)"
       R"("{\"protocol\":1,\"type\":\"error\",\"code\":\"model_load\",\"message\":\"no model\",\"hint\":[1,2]}"]},"hang":true}})",
       {},
       {R"({"protocol":1,"type":"error","code":"model_load","message":"no model","hint":[1,2]})"}},
      {"a malformed line after the final still ends it with an error",
       R"({"default":{"asr_stream":{"read_audio":false,"lines":[)" + nlohmann::json(final_line("done")).dump() +
           R"(,"oops"]},"hang":true}})",
       {},
       {final_line("done"), error_json("invalid_cli_event", "CLI emitted malformed JSONL")}},
      {"a failure set by the relay side",
       R"({"default":{"asr_stream":{},"hang":true}})",
       {SessionControl::fail("frame_sequence_error", "expected audio frame 1, received 0")},
       {error_json("frame_sequence_error", "expected audio frame 1, received 0")}},
      {"a stop the runtime ignores", R"({"default":{"asr_stream":{"final":false},"hang":true}})",
       {SessionControl::finish()},
       {error_json("stop_timeout", "ostrel did not finish within 15 seconds")}},
      {"a cancel after a stop", R"({"default":{"asr_stream":{"final":false},"hang":true}})",
       {SessionControl::finish(), SessionControl::cancel()},
       {R"({"protocol":1,"type":"final","reason":"cancelled"})"}},
  };
  auto& rt = runtime("{}");
  for (const auto& c : cases) {
    rt.set_scenario(c.scenario);
    EXPECT_TRUE(node_test::run_async(follow(rt.launcher(), gate_, c, quick_limits()))) << c.name;
  }
}

TEST_F(AsrSession, LinesUpToTheLimitAreEvents) {
  // A commit whose line is exactly 65,536 bytes with its line feed is taken; one byte more is not.
  const std::string head = R"({"protocol":1,"type":"commit","utteranceId":"u","revision":0,"startMs":0,"endMs":1,"text":")";
  const std::string fits = head + std::string(kMaxEventLine - 1 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size() + 1, kMaxEventLine);
  const std::string over = head + std::string(kMaxEventLine - head.size() - 2, 'a') + "\"}";
  auto& rt = runtime("{}");
  const std::vector<Expectation> cases = {
      {"fits", R"({"default":{"asr_stream":{"read_audio":false,"lines":[)" + nlohmann::json(fits).dump() +
                   "," + nlohmann::json(final_line("done")).dump() + "]}}}",
       {},
       {fits, final_line("done")}},
      {"one byte over",
       R"({"default":{"asr_stream":{"read_audio":false,"lines":[)" + nlohmann::json(over).dump() + "]},\"hang\":true}}",
       {},
       {error_json("invalid_cli_event", "CLI JSONL event exceeded 64 KiB")}},
  };
  for (const auto& c : cases) {
    rt.set_scenario(c.scenario);
    EXPECT_TRUE(node_test::run_async(follow(rt.launcher(), gate_, c, quick_limits()))) << c.name;
  }
}

// No audio after "ready": idle_timeout within a tick of the limit, and the runtime killed.
Awaitable<void> idle_session(fs::path exe, fs::path pid_file, work_gate::DeviceWorkGate gate) {
  auto limits = quick_limits();
  limits.idle = 600ms;
  Driver d(gate, limits);
  const bool opened = co_await d.open(exe);
  if (!opened) co_return;
  const auto ready_at = std::chrono::steady_clock::now();
  // Audio keeps it alive past the limit...
  for (int i = 0; i < 4; ++i) {
    co_await async::sleep_for(150ms);
    const auto sent = co_await d.feed(payload(static_cast<std::size_t>(i), 320));
    EXPECT_EQ(sent, TrySend::sent);
  }
  EXPECT_EQ(d.pending(), 0U);
  // ...and then silence ends it.
  auto idle = co_await d.next_event();
  EXPECT_EQ(idle, error_event("idle_timeout", "no audio received for 30 seconds"));
  EXPECT_GE(std::chrono::steady_clock::now() - ready_at, 600ms + 600ms);
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(pid_file, 1s), 5s));
}

TEST_F(AsrSession, SilenceAfterReadyGivesIdleTimeout) {
  const fs::path pid = dir_ / "pid";
  auto& rt = runtime(R"({"default":{"pid_file":")" + pid.string() + R"(","asr_stream":{"final":false}}})");
  EXPECT_TRUE(node_test::run_async(idle_session(rt.launcher(), pid, gate_)));
}

// Before "ready" no idle limit applies.
Awaitable<void> never_ready(fs::path exe, work_gate::DeviceWorkGate gate) {
  Driver d(gate, quick_limits());
  const bool started = co_await d.start(exe, protocol::AsrBackend::auto_, std::nullopt);
  EXPECT_TRUE(started);
  co_await async::sleep_for(1s);
  EXPECT_EQ(d.pending(), 0U);
  const bool cancelled = co_await d.control(SessionControl::cancel());
  EXPECT_TRUE(cancelled);
  auto last = co_await d.next_event();
  EXPECT_EQ(last, cancellation_event());
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
}

TEST_F(AsrSession, NoIdleLimitBeforeReady) {
  auto& rt = runtime(R"({"default":{"asr_stream":{"ready":false},"hang":true}})");
  EXPECT_TRUE(node_test::run_async(never_ready(rt.launcher(), gate_)));
}

// The stop limit kills a runtime that ignores the end of its input.
Awaitable<void> ignores_eof(fs::path exe, fs::path pid_file, work_gate::DeviceWorkGate gate) {
  Driver d(gate, quick_limits());
  const bool opened = co_await d.open(exe);
  if (!opened) co_return;
  const auto sent = co_await d.feed(payload(0, 6400));
  EXPECT_EQ(sent, TrySend::sent);
  const int pid = node_test::wait_for_pid_file(pid_file, 5s);
  const auto stop_at = std::chrono::steady_clock::now();
  const bool stopped = co_await d.control(SessionControl::finish());
  EXPECT_TRUE(stopped);
  auto last = co_await d.next_event();
  EXPECT_EQ(last, error_event("stop_timeout", "ostrel did not finish within 15 seconds"));
  EXPECT_GE(std::chrono::steady_clock::now() - stop_at, 500ms);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
  EXPECT_FALSE(gate.current().busy);
}

TEST_F(AsrSession, StopLimitKillsARuntimeThatIgnoresTheEndOfInput) {
  const fs::path pid = dir_ / "pid";
  auto& rt = runtime(R"({"default":{"pid_file":")" + pid.string() + R"(","asr_stream":{"final":false},"hang":true}})");
  EXPECT_TRUE(node_test::run_async(ignores_eof(rt.launcher(), pid, gate_)));
}

// A cancel after the runtime's final, before it exited: killed, and the cancellation follows.
Awaitable<void> cancel_after_final(fs::path exe, fs::path pid_file, work_gate::DeviceWorkGate gate) {
  auto limits = quick_limits();
  limits.stop_grace = 10s;
  Driver d(gate, limits);
  const bool opened = co_await d.open(exe);
  if (!opened) co_return;
  auto last = co_await d.next_event();
  EXPECT_EQ(last, nlohmann::json::parse(final_line("done")));
  const bool cancelled = co_await d.control(SessionControl::cancel());
  EXPECT_TRUE(cancelled);
  auto cancellation = co_await d.next_event(2s);
  EXPECT_EQ(cancellation, cancellation_event());
  EXPECT_TRUE(node_test::process_ends_within(node_test::wait_for_pid_file(pid_file, 1s), 5s));
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
}

TEST_F(AsrSession, CancelAfterTheFinalKillsAndAddsTheCancellation) {
  const fs::path pid = dir_ / "pid";
  auto& rt = runtime(R"({"default":{"pid_file":")" + pid.string() + R"(","asr_stream":{"read_audio":false,"lines":[)" +
                     nlohmann::json(final_line("done")).dump() + R"(]},"hang":true}})");
  EXPECT_TRUE(node_test::run_async(cancel_after_final(rt.launcher(), pid, gate_)));
}

// The session limit finishes the session like a stop.
TEST_F(AsrSession, SessionLimitFinishesLikeAStop) {
  // The limit can come before the runtime has even started: the grace gives it room to.
  auto limits = answering_limits();
  limits.session = 300ms;
  limits.idle = 10s;
  auto& rt = runtime(R"({"default":{"asr_stream":{}}})");
  Expectation e{"session limit", "", {}, {R"({"protocol":1,"type":"final","reason":"eof","audioBytes":0})"}};
  EXPECT_TRUE(node_test::run_async(follow(rt.launcher(), gate_, e, limits)));
}

// The gate is free again while the entry is still in the table.
Awaitable<void> permit_before_entry(fs::path exe, work_gate::DeviceWorkGate gate) {
  Driver d(gate, quick_limits());
  const bool opened = co_await d.open(exe);
  if (!opened) co_return;
  auto watcher = gate.subscribe();
  {
    auto locked = co_await d.table().lock();
    locked->at(kId).control.set(SessionControl::cancel());
    auto idle = watcher.wait_for([](const work_gate::WorkGateState& s) { return !s.busy; });
    auto freed = co_await async::with_timeout(5s, std::move(idle));
    EXPECT_TRUE(freed.has_value() && freed->has_value());
    // Holding the table: the session's task cannot have removed its entry yet.
    EXPECT_EQ(locked->count(kId), 1U);
  }
  const bool gone = co_await d.ended();
  EXPECT_TRUE(gone);
  auto last = co_await d.next_event();
  EXPECT_EQ(last, cancellation_event());
}

TEST_F(AsrSession, ThePermitIsReleasedBeforeTheEntryIsRemoved) {
  auto& rt = runtime(R"({"default":{"asr_stream":{},"hang":true}})");
  EXPECT_TRUE(node_test::run_async(permit_before_entry(rt.launcher(), gate_)));
}

// A child without one of its pipes is refused, killed, and the permit goes back.
Awaitable<void> missing_pipe(fs::path exe, work_gate::DeviceWorkGate gate, int missing, std::string message) {
  auto [tx, rx] = async::make_unbounded_queue<std::string>();
  LiveAsrSessions table(gate, tx, quick_limits());
  auto permit = gate.try_acquire(work_gate::kSourceRelay, kId);
  EXPECT_TRUE(permit.has_value());
  auto cmd = stream_command(exe.string(), protocol::AsrBackend::auto_, std::nullopt);
  (missing == 0 ? cmd.stdin_mode : missing == 1 ? cmd.stdout_mode : cmd.stderr_mode) = platform::Stdio::null;
  auto child = platform::spawn(cmd, co_await asio::this_coro::executor);
  EXPECT_TRUE(child.ok());
  const int pid = child->id();
  auto begun = table.begin(kId, std::move(*child), std::move(*permit));
  const bool running = co_await std::move(begun);
  EXPECT_FALSE(running);
  EXPECT_FALSE(gate.current().busy);
  auto sent = rx.try_receive();
  EXPECT_TRUE(sent.has_value());
  if (sent) {
    EXPECT_EQ(nlohmann::json::parse(*sent)["event"], error_event("subprocess_failed", message));
  }
  auto locked = co_await table.lock();
  EXPECT_TRUE(locked->empty());
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
}

TEST_F(AsrSession, AChildWithoutAPipeIsRefused) {
  auto& rt = runtime(R"({"default":{"hang":true}})");
  const std::vector<std::string> messages = {"ostrel stdin was unavailable", "ostrel stdout was unavailable",
                                             "ostrel stderr was unavailable"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(node_test::run_async(missing_pipe(rt.launcher(), gate_, i, messages[static_cast<std::size_t>(i)])))
        << messages[static_cast<std::size_t>(i)];
  }
}

}  // namespace
}  // namespace node_lib::asr_stream
