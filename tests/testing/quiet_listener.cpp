/*
 * Listens on a loopback port that the kernel chooses and leaves connections in its queue until a
 * test asks for one.
 */
#include "testing/quiet_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace node_test {

QuietListener::QuietListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr asks for port 0, so getsockname must follow bind to overwrite it with the port really
  // given.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

QuietListener::~QuietListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string QuietListener::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

int QuietListener::accept_within(std::chrono::milliseconds limit) {
  pollfd waiting{fd_, POLLIN, 0};
  // A timeout (0) and an error (-1) both end as -1 here.
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return -1;
  // The descriptor is not kept here: the caller has to close it.
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace node_test
