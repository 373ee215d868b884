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
  const DeviceWorkGate gate = *this;  // keeps the shared parts alive for the whole wait
  if (source == kSourceNodeControl) {
    auto p = co_await gate.shared_->permit.acquire();
    co_return gate.claim(std::move(p), source, job_id);
  }
  auto watcher = gate.shared_->state.subscribe();
  for (;;) {
    while (!watcher.get_and_update().accepting) {
      // Cannot end with false: this coroutine holds a copy of the gate, and with it the writer.
      const bool written = co_await watcher.changed();
      if (!written) throw std::logic_error("device work gate never closes");
    }
    auto p = co_await gate.shared_->permit.acquire();
    const bool claimed = gate.shared_->state.send_if([&](WorkGateState& s) {
      if (!s.accepting) return false;
      s.source = source;
      s.job_id = job_id;
      s.busy = true;
      return true;
    });
    if (claimed) co_return WorkPermit(gate, std::move(p));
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
