// One live transcription session, once started: its runner and the three companion tasks. The
// runner owns the streaming child, feeds it the session's audio, forwards its events to the relay,
// enforces the session's time limits and makes every end of a session produce a closing event
// (the runtime's "final" or "error", the node's cancellation, or a node error event). It holds the
// device's work permit for the whole session. Runs on the node executor (one thread).
#pragma once

#include "core/work_gate.hpp"
#include "platform/process/child_process.hpp"
#include "runtime/asr_stream.hpp"
#include "support/queue.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace node_lib::asr_stream {

using async::Awaitable;

// The session's time limits. The texts of the idle and stop errors name the standard values
// whatever these are; tests shorten them.
struct SessionLimits {
  async::Duration tick = std::chrono::milliseconds(100);
  // Without audio after "ready" (from the last activity, wall clock).
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  // Since the runner began; then the session is finished like a stop.
  async::Duration session = std::chrono::hours(4);
  // From a stop, or from the runtime's closing event, to its exit.
  async::Duration stop_grace = std::chrono::seconds(15);
  // How long a runtime found ended may take to hand over what it wrote before it exited (its
  // output pipes reach their end at once unless something else still holds them).
  async::Duration exit_drain = std::chrono::seconds(2);
};

// Payload bytes accepted into the audio queue and not yet taken out of it.
using QueuedBytes = std::shared_ptr<std::atomic<std::size_t>>;
// `now_ms` of the last accepted audio frame, or of the runtime's "ready" if that came later.
using LastActivity = std::shared_ptr<std::atomic<std::uint64_t>>;

// The last bytes the runtime wrote to standard error.
class StderrTail {
 public:
  static constexpr std::size_t kLimit = 8192;
  void append(std::string_view piece);
  std::string text() const;

 private:
  mutable std::mutex m_;
  std::string tail_;
};

// Everything the start hands to the runner.
struct SessionInputs {
  std::string session_id;
  platform::Child child;
  platform::PipeWriter stdin_pipe;
  platform::PipeReader stdout_pipe;
  platform::PipeReader stderr_pipe;
  async::QueueReceiver<std::string> audio;
  QueuedBytes queued_bytes;
  ControlSender control;
  async::WatchReceiver<SessionControl> control_rx;
  LastActivity last_activity;
  WriterSender writer;
  work_gate::WorkPermit permit;
};

// Carries the session to its end; reports only through events on the writer queue. On return the
// runtime has ended, the companion tasks have stopped and the permit has been released.
Awaitable<void> run_session(SessionInputs inputs, SessionLimits limits);

// The audio writer: writes each payload to the runtime's standard input as it comes; on `Finish`
// refuses further audio, writes what is queued and closes standard input; on `Cancel`, `Fail` or the
// last control sender gone closes it at once. A write failure ends it (standard input closed).
Awaitable<Status> write_audio(platform::PipeWriter stdin_pipe, async::QueueReceiver<std::string> audio,
                              QueuedBytes queued_bytes, async::WatchReceiver<SessionControl> control);

// What the stdout reader hands to the runner: an accepted event, or why the output was refused.
struct CliEvent {
  nlohmann::json event;
};
struct CliFault {
  std::string text;
};
struct CliEnd {};
using CliItem = std::variant<CliEvent, CliFault, CliEnd>;

inline constexpr std::size_t kMaxEventLine = 65536;  // the line feed included

// Cuts the runtime's output into lines and reads each as an event. Pure; the stdout reader feeds it.
class EventLines {
 public:
  // The items of the lines that `chunk` completes. A line that grows past the limit gives the
  // fault "CLI JSONL event exceeded 64 KiB" and ends the reading: later input gives nothing.
  std::vector<CliItem> feed(std::string_view chunk);
  // At the end of output: the item of a last line without a line feed, if there is one.
  std::optional<CliItem> finish();
  bool stopped() const { return stopped_; }

 private:
  std::string line_;
  bool stopped_ = false;
};

// The stdout reader: one item per output line, `CliEnd` last. Ends after a line that is too long or
// a read failure (each reported first), at end of output, or when the runner no longer receives.
Awaitable<void> read_stdout(platform::PipeReader stdout_pipe, async::UnboundedSender<CliItem> items);

// The stderr keeper: keeps the last 8 KiB of standard error until its end or a read failure.
Awaitable<void> retain_stderr(platform::PipeReader stderr_pipe, std::shared_ptr<StderrTail> tail);

namespace detail {
// Waits that take nothing, so that the runner and the writer can race them and then look at all
// they wait for. `until_ready` sets `*ended` when the queue can deliver nothing more.
template <typename T>
Awaitable<void> until_ready(async::QueueReceiver<T>* queue, bool* ended) {
  const bool ready = co_await queue->wait_ready();
  if (!ready) *ended = true;
}
Awaitable<void> until_changed(async::WatchReceiver<SessionControl>* control);
}  // namespace detail

}  // namespace node_lib::asr_stream
