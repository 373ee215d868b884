#include "agent/device_wait.hpp"

#include <utility>

#include "runtime/resident_video.hpp"

namespace node_lib::agent {

async::Awaitable<std::optional<work_gate::WorkPermit>> take_device(work_gate::DeviceWorkGate gate, std::string holder,
                                                                   async::CancelReceiver cancel) {
  // The request alone removes its entry, so the setting side outlives the wait; a raised flag alone counts.
  auto acquiring = gate.acquire_unless(work_gate::kSourceRelay, std::move(holder), cancel, async::DroppedSender::ignored);
  std::optional<work_gate::WorkPermit> permit = co_await std::move(acquiring);
  if (permit) {
    auto closing = resident_video::close();
    co_await std::move(closing);
    // Raised while the resident session closed: the work must still not begin.
    if (cancel.get()) permit.reset();
  }
  co_return std::move(permit);
}

}  // namespace node_lib::agent
