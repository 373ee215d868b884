/*
 * Packs descriptors into a message's control data, unpacks them into owned `Fd`s, and waits on a
 * socket against a deadline, for both systems' packet code. A sender calls `attach_fds` once,
 * before its send loop; a receiver calls `take_fds` after a successful read and before it looks at
 * the truncation flags. `wait_ready` comes before a read, or after a send that would have blocked.
 */
#include "platform/host/packet_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace node_lib::platform::detail {

static_assert(CMSG_SPACE(sizeof(int) * kMaxPacketFds) <= kControlRoom);

void attach_fds(msghdr& msg, char* control, std::span<const int> fds) {
  if (fds.empty()) return;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
}

void take_fds(msghdr& msg, std::vector<Fd>& fds) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // `cmsg_len` counts the header too: with a 16-byte header, a length of 28 leaves 12 bytes, so
    // 3 descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }
}

int wait_ready(int socket, short events, const Deadline& deadline) {
  for (;;) {
    // Rounded up, so that a last 0.4 ms is waited for as 1 ms instead of counting as passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{.fd = socket, .events = events, .revents = 0};
    // The cap keeps the wait within an int: 150 s are waited as 60, 60 and 30, each expired poll
    // going back to the deadline check.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n > 0) return 0;  // ready, or an error the next call reports
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace node_lib::platform::detail
