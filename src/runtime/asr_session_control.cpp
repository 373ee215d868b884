// The relay's side of the session table: start, stop, audio frames and the teardown's cancel.
#include "runtime/asr_session_table.hpp"

#include "runtime/invoke.hpp"
#include "runtime/resident_video.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <optional>
#include <utility>

namespace node_lib::asr_stream {

namespace {

constexpr std::uint32_t kProtocol = 1;
constexpr std::uint32_t kSampleRate = 16000;
constexpr char kInputFormat[] = "pcm-s16le";

constexpr char kUnsupportedStreamText[] = "protocol v1 requires pcm-s16le at 16000 Hz";
constexpr char kSlotBusyText[] = "node inference slot is busy";
constexpr char kAlreadyLiveText[] = "node already has a live ASR session";
constexpr char kBackpressureText[] = "node audio queue exceeded five seconds";

bool supported(const protocol::ServerMessage::AsrStreamStart& m) {
  return valid_session_id(m.session_id) && m.sample_rate == kSampleRate && m.protocol == kProtocol &&
         m.input_format == kInputFormat;
}

// The sequence number the session takes next; it stays at the largest once there.
std::uint32_t expected_after(std::uint32_t last) {
  return last == std::numeric_limits<std::uint32_t>::max() ? last : last + 1;
}

// One frame against its session's entry, under the table's lock.
void offer(ActiveSession& session, const AudioFrame& frame) {
  // A session asked to stop, cancelled or failed takes no more audio. Its frames are dropped before
  // the order check: one frame dropped after a stop must not make the next one "out of order" and
  // turn an orderly stop into a failure.
  if (session.control.get().kind != SessionControl::Kind::running) return;
  const std::uint32_t expected = expected_after(session.last_sequence);
  if (frame.sequence != expected) {
    session.control.set(SessionControl::fail(
        kFrameSequenceError,
        "expected audio frame " + std::to_string(expected) + ", received " + std::to_string(frame.sequence)));
    return;
  }
  const std::size_t size = frame.payload.size();
  const std::size_t total = session.queued_bytes->fetch_add(size) + size;
  if (total > kMaxQueuedBytes) {
    session.queued_bytes->fetch_sub(size);
    session.control.set(SessionControl::fail(kBackpressureExceeded, kBackpressureText));
    return;
  }
  switch (session.audio.try_send(std::string(frame.payload))) {
    case async::TrySend::sent:
      session.last_sequence = frame.sequence;
      session.last_activity->store(now_ms());
      return;
    case async::TrySend::full:
      session.queued_bytes->fetch_sub(size);
      session.control.set(SessionControl::fail(kBackpressureExceeded, kBackpressureText));
      return;
    case async::TrySend::closed:
      // The writer takes no more audio (stopped, cancelled or failed): the frame just goes.
      session.queued_bytes->fetch_sub(size);
      return;
  }
}

}  // namespace

Awaitable<void> LiveAsrSessions::start(protocol::ServerMessage::AsrStreamStart message,
                                       runtime::Runtime runtime) const {
  const std::string& id = message.session_id;
  if (!supported(message)) {
    send_error(id, kUnsupportedStream, kUnsupportedStreamText);
    co_return;
  }
  // Tried, never waited for: a live stream cannot wait behind other work.
  std::optional<work_gate::WorkPermit> permit = gate().try_acquire(work_gate::kSourceRelay, id);
  if (!permit) {
    send_error(id, kNodeBusy, kSlotBusyText);
    co_return;
  }
  bool occupied = false;
  {
    auto locked = co_await lock();
    occupied = !locked->empty();
  }
  if (occupied) {
    // A session whose runner has just ended still has its entry; the permit goes back on return.
    send_error(id, kNodeBusy, kAlreadyLiveText);
    co_return;
  }

  auto closing = resident_video::close();
  co_await std::move(closing);
  auto resolving = ostrel::resolve_ostrel_binary(std::move(runtime));
  std::string executable = co_await std::move(resolving);

  const platform::Command command = stream_command(std::move(executable), message.backend, message.language);
  const auto ex = co_await boost::asio::this_coro::executor;
  auto starting = platform::spawn_async(command, ex);
  Result<platform::Child> child = co_await std::move(starting);
  if (!child) {
    send_error(id, kSubprocessFailed, "could not start ostrel: " + child.error().message());
    co_return;
  }
  auto beginning = begin(id, std::move(*child), std::move(*permit));
  const bool begun = co_await std::move(beginning);
  (void)begun;  // a refusal has been reported by `begin`
}

Awaitable<void> LiveAsrSessions::stop(std::string session_id, SessionControl control) const {
  auto locked = co_await lock();
  const auto it = locked->find(session_id);
  if (it != locked->end()) it->second.control.set(std::move(control));
}

Awaitable<void> LiveAsrSessions::feed_binary(std::string frame) const {
  Result<AudioFrame> parsed = parse_audio_frame(frame);
  if (!parsed) co_return;
  auto locked = co_await lock();
  const auto it = locked->find(parsed->session_id);
  if (it == locked->end()) co_return;
  offer(it->second, *parsed);
}

Awaitable<void> LiveAsrSessions::cancel_all() const {
  auto locked = co_await lock();
  for (auto& [id, session] : *locked) session.control.set(SessionControl::cancel());
}

}  // namespace node_lib::asr_stream
