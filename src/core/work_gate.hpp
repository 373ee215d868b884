// The device work gate: at most one piece of device work at a time (a generation job, a
// transcription, a model plan, a graph job, a tool run...), with an observable state that says who
// holds or claims the device and whether new work is admitted. Drain, resume, stop and updates all
// go through it.
//
// One gate per process; copies are handles to the same permit and state. Every operation may be
// called from any thread; only `acquire` waits.
#pragma once

#include "support/async_mutex.hpp"
#include "support/cancel_flag.hpp"
#include "support/watch.hpp"

#include <memory>
#include <optional>
#include <string>

namespace node_lib::work_gate {

using async::Awaitable;

// Who holds or claims the device, for what, and whether new work is admitted.
struct WorkGateState {
  std::string source;   // "relay", "node-control", "node-update", or empty when idle
  std::string job_id;   // what the holder does; empty when idle
  bool busy = false;    // held or claimed; false exactly when idle
  bool accepting = true;  // false while the node drains

  friend bool operator==(const WorkGateState&, const WorkGateState&) = default;
};

inline constexpr char kSourceRelay[] = "relay";
inline constexpr char kSourceNodeControl[] = "node-control";
inline constexpr char kSourceNodeUpdate[] = "node-update";
inline constexpr char kJobDraining[] = "draining";
inline constexpr char kJobUpdating[] = "updating";
// A model plan holds the device as source "relay" with this prefix and its plan id.
inline constexpr char kModelPlanHolder[] = "model-plan:";

class WorkPermit;

class DeviceWorkGate {
 public:
  // One free permit; idle and accepting.
  DeviceWorkGate();

  // Closes the gate to new work. On an idle gate the state becomes node-control "draining"
  // (busy, permit still free); a holder stays in the state. Always a write.
  void begin_drain() const;
  // Admits new work again and clears a node-control claim (even one whose permit is still held).
  // Always a write.
  void resume() const;

  // The permit if the gate accepts work and the permit is free now; the state then names the
  // holder. Does not wait.
  std::optional<WorkPermit> try_acquire(const std::string& source, const std::string& job_id) const;

  // Waits for the permit, in arrival order, then writes the claim. For any source but
  // "node-control" it also waits while the gate does not accept work, and a drain that comes while
  // it waits for the permit sends it back to waiting for the gate to accept again. "node-control"
  // waits only for the permit and leaves `accepting` as it is (stop and sign-out on a draining
  // gate). Cancelling the wait leaves no permit behind.
  Awaitable<WorkPermit> acquire(std::string source, std::string job_id) const;
  // `acquire`, unless `cancel` counts as cancelled first (see `async::counts_as_cancelled`): nothing
  // then, and no permit left behind. One wait with no task of its own, so work queued at the gate
  // holds little however much of it there is.
  Awaitable<std::optional<WorkPermit>> acquire_unless(std::string source, std::string job_id,
                                                      async::CancelReceiver cancel,
                                                      async::DroppedSender dropped) const;

  // The permit for an update if it is free now, whether or not the gate accepts work; the state
  // becomes node-update "updating". Does not wait.
  std::optional<WorkPermit> try_reserve_update() const;

  // A consistent copy of the state.
  WorkGateState current() const;
  // A watcher that has seen the current state: its first wait ends at the next write.
  async::WatchReceiver<WorkGateState> subscribe() const;

 private:
  friend class WorkPermit;
  struct Shared;
  WorkPermit claim(async::Semaphore::Permit p, const std::string& source,
                   const std::string& job_id) const;
  std::shared_ptr<Shared> shared_;
};

// Proof of exclusive use of the device. Releasing it (destroying it, also when its task is aborted,
// or `release`) writes the state (idle, or node-control "draining" when the gate does not accept
// work) and then returns the permit. Move-only.
class WorkPermit {
 public:
  WorkPermit(WorkPermit&&) noexcept = default;
  WorkPermit& operator=(WorkPermit&& o) noexcept;
  ~WorkPermit() { release(); }
  WorkPermit(const WorkPermit&) = delete;
  WorkPermit& operator=(const WorkPermit&) = delete;

  void release();

 private:
  friend class DeviceWorkGate;
  WorkPermit(DeviceWorkGate gate, async::Semaphore::Permit permit)
      : gate_(std::move(gate)), permit_(std::move(permit)) {}
  DeviceWorkGate gate_;
  async::Semaphore::Permit permit_;
};

}  // namespace node_lib::work_gate
