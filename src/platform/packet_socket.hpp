// A socket pair that keeps message boundaries and carries descriptors with each packet: the run host's
// link to the node.
#pragma once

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

// One whole packet with `fds` attached; 0 or the errno. Blocking.
int send_packet(int socket, std::span<const char> data, std::span<const int> fds);

// One packet into `buf`, its descriptors (close-on-exec) appended to `fds`. Returns its size, 0 at
// the end of the link, or -errno; a packet or descriptors cut short is -EMSGSIZE. Blocking.
long receive_packet(int socket, std::span<char> buf, std::vector<Fd>& fds);

namespace detail {
// For the systems' files: `fds` as SCM_RIGHTS in `msg`, `control` its room (kControlRoom bytes).
inline constexpr std::size_t kControlRoom = 64;
void attach_fds(msghdr& msg, char* control, std::span<const int> fds);
// The descriptors `msg` carries, appended to `fds` (owned from then on).
void take_fds(msghdr& msg, std::vector<Fd>& fds);
}  // namespace detail

}  // namespace node_lib::platform
