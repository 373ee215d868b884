// Packets on macOS, which has no SOCK_SEQPACKET for local sockets: a stream socket, each packet
// framed by its length, its descriptors attached to the frame's first byte.
#include "platform/host/packet_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace node_lib::platform {

namespace {

// Loops because a stream read may return only part of what was asked. Gives 1 once `size` bytes
// are in, 0 when the link ends first, or -errno; descriptors already taken stay in `fds` in each
// case. A `size` of 0 reads nothing and gives 1.
int read_exactly(int socket, char* to, std::size_t size, msghdr* first, std::vector<Fd>& fds, bool& truncated) {
  std::size_t got = 0;
  while (got < size) {
    iovec iov{.iov_base = to + got, .iov_len = size - got};
    alignas(cmsghdr) char control[detail::kControlRoom] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(socket, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    const std::size_t before = fds.size();
    detail::take_fds(msg, fds);
    // Close-on-exec is set after the receipt, since recvmsg has no flag for it here; starting at
    // `before` touches only what this read brought.
    for (std::size_t i = before; i < fds.size(); ++i) (void)::fcntl(fds[i].fd, F_SETFD, FD_CLOEXEC);
    if ((msg.msg_flags & MSG_CTRUNC) != 0) truncated = true;
    got += static_cast<std::size_t>(n);
  }
  (void)first;
  return 1;
}

}  // namespace

int packet_socket_pair(std::pair<Fd, Fd>& out) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return errno;
  // Handed over before the fcntl calls, so that both descriptors have an owner when one of those
  // fails.
  out = {Fd(pair[0]), Fd(pair[1])};
  for (const int fd : pair) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errno;
  }
  return 0;
}

int send_packet(int socket, std::span<const char> data, std::span<const int> fds, const Deadline* deadline) {
  if (data.size() > kMaxPacket || fds.size() > kMaxPacketFds) return EMSGSIZE;
  // The length travels in the machine's own byte order, which both ends of a local socket share.
  const auto size = static_cast<std::uint32_t>(data.size());
  iovec iov[2] = {{.iov_base = const_cast<std::uint32_t*>(&size), .iov_len = sizeof(size)},
                  {.iov_base = const_cast<char*>(data.data()), .iov_len = data.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  alignas(cmsghdr) char control[detail::kControlRoom] = {};
  detail::attach_fds(msg, control, fds);
  std::size_t total = sizeof(size) + data.size();
  std::size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::sendmsg(socket, &msg, deadline ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int waited = detail::wait_ready(socket, POLLOUT, *deadline); waited != 0) return waited;
      continue;
    }
    if (n < 0) return errno;
    sent += static_cast<std::size_t>(n);
    if (sent >= total) break;
    // The rest without the descriptors, which went with the first byte.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    std::size_t skip = static_cast<std::size_t>(n);
    // Moves the entries past what was taken. With 10 bytes of data the frame is 14: a send of 6
    // uses up the 4 length bytes and drops their entry, then takes 2 from the data, leaving one
    // entry of 8.
    while (skip > 0 && msg.msg_iovlen > 0) {
      const std::size_t take = std::min(skip, msg.msg_iov->iov_len);
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + take;
      msg.msg_iov->iov_len -= take;
      skip -= take;
      if (msg.msg_iov->iov_len == 0) {
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
    }
  }
  return 0;
}

long receive_packet(int socket, std::span<char> buf, std::vector<Fd>& fds, int& cut, const Deadline* deadline) {
  cut = 0;
  if (deadline) {
    if (const int waited = detail::wait_ready(socket, POLLIN, *deadline); waited != 0) return -waited;
  }
  std::uint32_t size = 0;
  bool truncated = false;
  int rc = read_exactly(socket, reinterpret_cast<char*>(&size), sizeof(size), nullptr, fds, truncated);
  if (rc <= 0) return rc;
  // A stream cannot skip what does not fit: the link is out of step from here on.
  if (size > buf.size()) return -EMSGSIZE;
  rc = read_exactly(socket, buf.data(), size, nullptr, fds, truncated);
  if (rc < 0) return rc;
  // The length has promised data, so an end here is a broken frame and must not be returned as 0,
  // the link's end.
  if (rc == 0) return -EPIPE;
  // Covers both reads. The data was still read in full, so the next packet starts at its own
  // length.
  if (truncated) cut = EINVAL;
  return static_cast<long>(size);
}

}  // namespace node_lib::platform
