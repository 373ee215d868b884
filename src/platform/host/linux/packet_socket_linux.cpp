// Packets on Linux: SOCK_SEQPACKET, descriptors as SCM_RIGHTS received close-on-exec.
#include "platform/host/packet_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace node_lib::platform {

int packet_socket_pair(std::pair<Fd, Fd>& out) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  out = {Fd(pair[0]), Fd(pair[1])};
  return 0;
}

int send_packet(int socket, std::span<const char> data, std::span<const int> fds, const Deadline* deadline) {
  // Both limits are checked before anything is sent, so a refused packet leaves nothing on the
  // link; the descriptor limit also keeps `attach_fds` within `control`.
  if (data.size() > kMaxPacket || fds.size() > kMaxPacketFds) return EMSGSIZE;
  iovec iov{.iov_base = const_cast<char*>(data.data()), .iov_len = data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[detail::kControlRoom] = {};
  detail::attach_fds(msg, control, fds);
  for (;;) {
    // A seqpacket send takes the packet whole or not at all, so a retry starts from the same
    // `msg`. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE, and MSG_DONTWAIT
    // holds for this call alone.
    if (::sendmsg(socket, &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0)) >= 0) return 0;
    if (errno == EINTR) continue;
    if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) return errno;
    if (const int waited = detail::wait_ready(socket, POLLOUT, *deadline); waited != 0) return waited;
  }
}

long receive_packet(int socket, std::span<char> buf, std::vector<Fd>& fds, int& cut, const Deadline* deadline) {
  cut = 0;
  if (deadline) {
    // `wait_ready` gives a positive errno, negated here because positive results are sizes.
    if (const int waited = detail::wait_ready(socket, POLLIN, *deadline); waited != 0) return -waited;
  }
  iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[detail::kControlRoom] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = -1;
  while ((n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return -errno;
  }
  // Whatever came is owned here, also when the packet is refused.
  detail::take_fds(msg, fds);
  // Without this a cut packet would look like a whole one that just fills `buf`. It is tested
  // first, so E2BIG wins when data and descriptors were both cut.
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    cut = E2BIG;
    n = static_cast<ssize_t>(buf.size());
  } else if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    cut = EINVAL;
  }
  return static_cast<long>(n);
}

}  // namespace node_lib::platform
