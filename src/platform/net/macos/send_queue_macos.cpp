#include "platform/net/send_queue.hpp"

namespace node_lib::platform {

// The system's connection info counts bytes sent, not bytes acknowledged: without that count only a
// write in progress is watched for progress.
std::optional<SendQueue> send_queue(int) { return std::nullopt; }

}  // namespace node_lib::platform
