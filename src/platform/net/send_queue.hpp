// What a connected TCP socket still holds of the bytes written to it, as the system counts them. One
// system call or two, never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace node_lib::platform {

struct SendQueue {
  std::size_t unacknowledged = 0;  // written, and not yet acknowledged by the peer (sent or not)
  // Every byte the peer has acknowledged since the connection began (the opening may count as one):
  // only its rises mean something.
  std::uint64_t acknowledged = 0;
};

// None when the system cannot tell (or `socket` is not a connected TCP socket).
std::optional<SendQueue> send_queue(int socket);

}  // namespace node_lib::platform
