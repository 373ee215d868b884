// A socket pair that keeps message boundaries and carries descriptors with each packet: the run host's
// link to the node.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "platform/fd.hpp"

struct msghdr;

namespace node_lib::platform {

// The largest packet send_packet takes (and receive_packet's buffer must hold).
inline constexpr std::size_t kMaxPacket = 32 * 1024;
// The most descriptors one packet carries.
inline constexpr std::size_t kMaxPacketFds = 4;

// Two connected ends, both close-on-exec; 0 or the errno.
int packet_socket_pair(std::pair<Fd, Fd>& out);

// When a send or a read gives up: ETIMEDOUT then.
using Deadline = std::chrono::steady_clock::time_point;

// One whole packet with `fds` attached; 0 or the errno. Blocking, or until `deadline` when one is
// given (the socket stays blocking for everyone else).
int send_packet(int socket, std::span<const char> data, std::span<const int> fds, const Deadline* deadline = nullptr);

// One packet into `buf`, its descriptors (close-on-exec) appended to `fds`. Returns its size, 0 at
// the end of the link, or -errno. A packet cut short (larger than `buf`) is still returned, as far
// as it came, with `cut` set to E2BIG; descriptors cut short (more than kMaxPacketFds) set it to
// EINVAL. Blocking, or until `deadline` when one is given.
long receive_packet(int socket, std::span<char> buf, std::vector<Fd>& fds, int& cut, const Deadline* deadline = nullptr);

namespace detail {
// Waits until `socket` is ready for `events` or `deadline` passes; 0, ETIMEDOUT or the errno.
int wait_ready(int socket, short events, const Deadline& deadline);
}  // namespace detail

namespace detail {
// For the systems' files: `fds` as SCM_RIGHTS in `msg`, `control` its room (kControlRoom bytes).
inline constexpr std::size_t kControlRoom = 64;
void attach_fds(msghdr& msg, char* control, std::span<const int> fds);
// The descriptors `msg` carries, appended to `fds` (owned from then on).
void take_fds(msghdr& msg, std::vector<Fd>& fds);
}  // namespace detail

}  // namespace node_lib::platform
