// The live transcription session table of one relay session, shared by the relay session's reading
// loop and the session tasks. It holds at most one session in practice (the relay side refuses a
// second); a session's entry is added when it begins and removed by its own task when it is over,
// after the device's work permit has been released. Runs on the node executor.
#pragma once

#include "core/work_gate.hpp"
#include "platform/process/child_process.hpp"
#include "protocol/server_message.hpp"
#include "runtime/asr_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/asr_stream.hpp"
#include "support/async_mutex.hpp"
#include "support/queue.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace node_lib::asr_stream {

// Payloads waiting for the audio writer, at most.
inline constexpr std::size_t kAudioQueuePayloads = 50;
// Payload bytes waiting for the audio writer, at most (5.12 s of 16 kHz 16-bit mono audio).
inline constexpr std::size_t kMaxQueuedBytes = 163840;

// The table's entry for one running session.
struct ActiveSession {
  async::BoundedSender<std::string> audio;
  ControlSender control;
  // The sequence number of the last accepted audio frame; 0 before the first.
  std::uint32_t last_sequence = 0;
  QueuedBytes queued_bytes;
  LastActivity last_activity;
};

using SessionMap = std::map<std::string, ActiveSession>;

// The session map, held under the table's mutex until this goes.
class LockedSessions {
 public:
  SessionMap& operator*() const { return *sessions_; }
  SessionMap* operator->() const { return sessions_; }

 private:
  friend class LiveAsrSessions;
  LockedSessions(async::AsyncMutex::Guard guard, std::shared_ptr<void> keep, SessionMap* sessions)
      : guard_(std::move(guard)), keep_(std::move(keep)), sessions_(sessions) {}
  async::AsyncMutex::Guard guard_;
  std::shared_ptr<void> keep_;
  SessionMap* sessions_;
};

// Copies are handles to the same table.
class LiveAsrSessions {
 public:
  // An empty table with a handle to the device gate and a sender of the writer queue. `limits`
  // are the sessions' time limits (tests shorten them).
  LiveAsrSessions(work_gate::DeviceWorkGate gate, WriterSender writer, SessionLimits limits = {});

  const work_gate::DeviceWorkGate& gate() const;
  const WriterSender& writer() const;
  const SessionLimits& limits() const;

  // Queues the node's error event for `session_id`, whether or not the table holds it.
  void send_error(std::string_view session_id, std::string_view code, std::string_view message) const;

  // The map, locked. Hold it only for a lookup, an insert, a removal, a look-up-and-send on one
  // entry or a sweep; never while audio is written or a process is awaited.
  Awaitable<LockedSessions> lock() const;

  // Carries a started streaming child into a running session: takes its three pipes (a missing one
  // refuses the session with "subprocess_failed", "ostrel stdin was unavailable" / "ostrel stdout
  // was unavailable" / "ostrel stderr was unavailable", kills the child and gives the permit back),
  // creates the audio queue, control value and shared values, inserts the entry and starts the
  // session's task, which runs `run_session` and then removes the entry. Does not wait for the
  // session. True when the session runs. An id the table already holds is refused with "node_busy",
  // "node already has a live ASR session".
  Awaitable<bool> begin(std::string session_id, platform::Child child, work_gate::WorkPermit permit) const;

  // The relay's controls. Each runs on the relay session's reading loop, one at a time, and is
  // complete when it returns; none fails towards the caller: a refusal is an error event of the
  // session concerned, and nothing is logged.

  // Checks the stream's parameters ("unsupported_stream"), tries the gate without waiting and then
  // the table ("node_busy"), closes the resident video session, resolves the runtime and starts the
  // streaming child ("subprocess_failed"), then `begin`s the session. Does not wait for the session.
  Awaitable<void> start(protocol::ServerMessage::AsrStreamStart message, runtime::Runtime runtime) const;
  // Sets the control value of `session_id` (`Finish` for a stop, `Cancel` for a cancel); an id the
  // table does not hold changes nothing.
  Awaitable<void> stop(std::string session_id, SessionControl control) const;
  // One binary frame: checked for order and the queue's budget, then offered to the session's audio
  // queue without waiting. A frame that does not parse, or names no session, is dropped.
  Awaitable<void> feed_binary(std::string frame) const;
  // `Cancel` to every session the table holds; they end and remove themselves.
  Awaitable<void> cancel_all() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace node_lib::asr_stream
