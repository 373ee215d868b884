#include "support/cancel_flag.hpp"

namespace node_lib::async {

bool is_cancelled(const CancelReceiver& rx) { return rx.get() || !rx.sender_alive(); }

Awaitable<void> until_cancelled(CancelReceiver rx) {
  // Checking the value first: a flag raised before this receiver was taken still counts.
  auto raised = [](bool v) { return v; };
  co_await rx.wait_for(raised);
}

}  // namespace node_lib::async
