#include "platform/net/send_queue.hpp"

// The kernel's own tcp_info: the C library's stops before the count of acknowledged bytes.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace node_lib::platform {

std::optional<SendQueue> send_queue(int socket) {
  int waiting = 0;
  if (::ioctl(socket, SIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels before 4.1 fill less of the structure and have no count of acknowledged bytes.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return SendQueue{static_cast<std::size_t>(waiting), info.tcpi_bytes_acked};
}

}  // namespace node_lib::platform
