/*
 * Keeps the live sessions in a map behind one async mutex and turns a started child process into a
 * detached session task. `begin` takes the child's pipes, inserts the entry and only then starts
 * the task, which runs the session to its end and erases the entry under the lock. The map entry
 * and the runner share the control value, the queued byte count and the activity time, and this is
 * how stops and frames reach a running session. Copies of the table share one state, so a task's
 * own copy keeps that state alive.
 */
#include "runtime/asr_session_table.hpp"

#include "support/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <utility>

namespace node_lib::asr_stream {

struct LiveAsrSessions::State {
  State(work_gate::DeviceWorkGate g, WriterSender w, SessionLimits l)
      : gate(std::move(g)), writer(std::move(w)), limits(l) {}
  // Guards `sessions` alone; the gate, writer and limits are set at construction and read without
  // the lock.
  async::AsyncMutex mutex;
  SessionMap sessions;
  work_gate::DeviceWorkGate gate;
  WriterSender writer;
  SessionLimits limits;
};

namespace {

// One session's task: the runner, then the entry's removal. The runner has released the work
// permit by then, so the gate is free before the entry disappears.
Awaitable<void> session_task(LiveAsrSessions table, SessionInputs inputs) {
  // Copied first, because `inputs` is moved into the runner and the id is still needed for the
  // removal.
  const std::string id = inputs.session_id;
  auto runner = run_session(std::move(inputs), table.limits());
  co_await std::move(runner);
  // Locked only after the runner has ended; holding the lock during the run would shut out the
  // frames and stops meant for this very session.
  auto locked = co_await table.lock();
  locked->erase(id);
}

}  // namespace

LiveAsrSessions::LiveAsrSessions(work_gate::DeviceWorkGate gate, WriterSender writer, SessionLimits limits)
    : state_(std::make_shared<State>(std::move(gate), std::move(writer), limits)) {}

const work_gate::DeviceWorkGate& LiveAsrSessions::gate() const { return state_->gate; }
const WriterSender& LiveAsrSessions::writer() const { return state_->writer; }
const SessionLimits& LiveAsrSessions::limits() const { return state_->limits; }

void LiveAsrSessions::send_error(std::string_view session_id, std::string_view code,
                                 std::string_view message) const {
  send_event(state_->writer, session_id, error_event(code, message));
}

Awaitable<LockedSessions> LiveAsrSessions::lock() const {
  // The wait may outlast this handle, so a local reference keeps the mutex and the map alive
  // meanwhile.
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  co_return LockedSessions(std::move(guard), state, &state->sessions);
}

Awaitable<bool> LiveAsrSessions::begin(std::string session_id, platform::Child child,
                                       work_gate::WorkPermit permit) const {
  // A refused session's child is killed here and its permit goes back when this returns.
  auto refuse = [&](std::string_view code, std::string_view message) {
    (void)child.kill();
    send_error(session_id, code, message);
  };
  // The pipes are taken before an entry exists, so a refusal here leaves nothing in the table to
  // remove.
  auto stdin_pipe = child.take_stdin();
  if (!stdin_pipe) {
    refuse(kSubprocessFailed, "ostrel stdin was unavailable");
    co_return false;
  }
  auto stdout_pipe = child.take_stdout();
  if (!stdout_pipe) {
    refuse(kSubprocessFailed, "ostrel stdout was unavailable");
    co_return false;
  }
  auto stderr_pipe = child.take_stderr();
  if (!stderr_pipe) {
    refuse(kSubprocessFailed, "ostrel stderr was unavailable");
    co_return false;
  }

  // This bounds the number of waiting payloads; their bytes are bounded separately through
  // `queued`, which `offer` raises and the audio writer lowers.
  auto [audio_tx, audio_rx] = async::make_bounded_queue<std::string>(kAudioQueuePayloads);
  const ControlSender control;
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  // Starting at the present time rather than 0 makes the session count as active before its first
  // frame.
  auto activity = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
  // With the last sequence at 0, the first frame accepted must carry number 1.
  ActiveSession entry{std::move(audio_tx), control, 0, queued, activity};
  bool inserted = false;
  {
    auto locked = co_await lock();
    // For an id already held, `try_emplace` leaves the existing session untouched. Inserting
    // before the task is spawned also means that the task's erase cannot come before the insert.
    inserted = locked->try_emplace(session_id, std::move(entry)).second;
  }
  if (!inserted) {
    refuse(kNodeBusy, "node already has a live ASR session");
    co_return false;
  }

  // From here the child and the permit belong to the session, so `refuse` must not be called any
  // more. `queued`, `control` and `activity` are copied handles to the values in the map entry.
  SessionInputs inputs{session_id,
                       std::move(child),
                       std::move(*stdin_pipe),
                       std::move(*stdout_pipe),
                       std::move(*stderr_pipe),
                       std::move(audio_rx),
                       queued,
                       control,
                       control.subscribe(),
                       activity,
                       state_->writer,
                       std::move(permit)};
  const auto ex = co_await boost::asio::this_coro::executor;
  auto task = session_task(*this, std::move(inputs));
  // The session owns itself: it ends through its control value and its limits, never by an abort.
  async::spawn_task(ex, std::move(task)).detach();
  // Says only that the task was started, not how the session will end.
  co_return true;
}

}  // namespace node_lib::asr_stream
