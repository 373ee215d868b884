#include "core/work_gate.hpp"

#include <stdexcept>

namespace node_lib::work_gate {

struct DeviceWorkGate::Shared {
  async::Semaphore permit{1};
  async::WatchSender<WorkGateState> state = async::make_watch(WorkGateState{}).first;
};

DeviceWorkGate::DeviceWorkGate() : shared_(std::make_shared<Shared>()) {}

void DeviceWorkGate::begin_drain() const {
  shared_->state.send_modify([](WorkGateState& s) {
    s.accepting = false;
    if (!s.busy) {
      s.busy = true;
      s.source = kSourceNodeControl;
      s.job_id = kJobDraining;
    }
  });
}

void DeviceWorkGate::resume() const {
  shared_->state.send_modify([](WorkGateState& s) {
    s.accepting = true;
    if (s.source == kSourceNodeControl) {
      s.source.clear();
      s.job_id.clear();
      s.busy = false;
    }
  });
}

WorkPermit DeviceWorkGate::claim(async::Semaphore::Permit p, const std::string& source,
                                 const std::string& job_id) const {
  shared_->state.send_modify([&](WorkGateState& s) {
    s.source = source;
    s.job_id = job_id;
    s.busy = true;
  });
  return WorkPermit(*this, std::move(p));
}

std::optional<WorkPermit> DeviceWorkGate::try_acquire(const std::string& source,
                                                      const std::string& job_id) const {
  if (!current().accepting) return std::nullopt;
  auto p = shared_->permit.try_acquire();
  if (!p) return std::nullopt;
  // The claim is written only if the gate still accepts work when the state is locked for it; a
  // permit taken for a claim that then fails goes straight back.
  const bool claimed = shared_->state.send_if([&](WorkGateState& s) {
    if (!s.accepting) return false;
    s.source = source;
    s.job_id = job_id;
    s.busy = true;
    return true;
  });
  if (!claimed) return std::nullopt;
  return WorkPermit(*this, std::move(*p));
}

Awaitable<WorkPermit> DeviceWorkGate::acquire(std::string source, std::string job_id) const {
  auto waiting = acquire_unless(std::move(source), std::move(job_id), async::CancelReceiver{},
                                async::DroppedSender::ignored);
  std::optional<WorkPermit> permit = co_await std::move(waiting);
  // Without a flag only a gate that can no longer be written ends the wait empty.
  if (!permit) throw std::logic_error("device work gate never closes");
  co_return std::move(*permit);
}

Awaitable<std::optional<WorkPermit>> DeviceWorkGate::acquire_unless(std::string source, std::string job_id,
                                                                    async::CancelReceiver cancel,
                                                                    async::DroppedSender dropped) const {
  const DeviceWorkGate gate = *this;  // keeps the shared parts alive for the whole wait
  const bool control = source == kSourceNodeControl;
  auto watcher = gate.shared_->state.subscribe();
  for (;;) {
    if (!control) {
      // Ends empty only on the flag: this coroutine holds a copy of the gate, and with it the writer.
      auto admitting = async::wait_for_unless(
          watcher, [](const WorkGateState& s) { return s.accepting; }, cancel, dropped);
      const std::optional<WorkGateState> admitted = co_await std::move(admitting);
      if (!admitted) co_return std::nullopt;
    }
    auto acquiring = async::acquire_unless(gate.shared_->permit, cancel, dropped);
    std::optional<async::Semaphore::Permit> p = co_await std::move(acquiring);
    if (!p) co_return std::nullopt;
    if (control) co_return gate.claim(std::move(*p), source, job_id);
    const bool claimed = gate.shared_->state.send_if([&](WorkGateState& s) {
      if (!s.accepting) return false;
      s.source = source;
      s.job_id = job_id;
      s.busy = true;
      return true;
    });
    if (claimed) co_return WorkPermit(gate, std::move(*p));
    // Drained while waiting for the permit: give it back and wait for the gate to accept again.
  }
}

std::optional<WorkPermit> DeviceWorkGate::try_reserve_update() const {
  auto p = shared_->permit.try_acquire();
  if (!p) return std::nullopt;
  return claim(std::move(*p), kSourceNodeUpdate, kJobUpdating);
}

WorkGateState DeviceWorkGate::current() const { return shared_->state.get(); }

async::WatchReceiver<WorkGateState> DeviceWorkGate::subscribe() const {
  return shared_->state.subscribe();
}

WorkPermit& WorkPermit::operator=(WorkPermit&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    permit_ = std::move(o.permit_);
  }
  return *this;
}

void WorkPermit::release() {
  if (!permit_) return;
  // The state first, then the permit: a watcher that sees idle may briefly find the permit taken.
  gate_.shared_->state.send_modify([](WorkGateState& s) {
    if (s.accepting) {
      s.source.clear();
      s.job_id.clear();
      s.busy = false;
    } else {
      s.busy = true;
      s.source = kSourceNodeControl;
      s.job_id = kJobDraining;
    }
  });
  permit_.release();
}

}  // namespace node_lib::work_gate
