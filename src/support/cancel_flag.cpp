#include "support/cancel_flag.hpp"

#include <optional>

namespace node_lib::async {

bool counts_as_cancelled(const CancelReceiver& rx, DroppedSender dropped) {
  if (!rx) return false;
  return rx.get() || (dropped == DroppedSender::cancels && !rx.sender_alive());
}

bool is_cancelled(const CancelReceiver& rx) { return counts_as_cancelled(rx, DroppedSender::cancels); }

namespace detail {

CancelPark::CancelPark(CancelReceiver& rx, const WakerPtr& w) {
  // A flag that can no longer be written never wakes anyone: nothing to park on.
  if (rx && rx.sender_alive()) park_.emplace(rx, w);
}

}  // namespace detail

Awaitable<void> until_cancelled(CancelReceiver rx, DroppedSender dropped) {
  // Checking the value first: a flag raised before this receiver was taken still counts.
  auto raised = [](bool v) { return v; };
  const std::optional<bool> seen = co_await rx.wait_for(raised);
  if (seen || dropped == DroppedSender::cancels) co_return;
  // Nobody can raise the flag any more: wait on a flag of our own that is never written, which
  // still ends when this wait is cancelled.
  auto [never_tx, never] = make_watch(false);
  const bool written = co_await never.changed();
  (void)written;
}

}  // namespace node_lib::async
