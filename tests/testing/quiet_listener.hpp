// A TCP listener on 127.0.0.1, port 0, that accepts nothing by itself: the kernel takes connections
// and a few buffers of what is sent on them, then a sender can move no further. A test that answers by
// hand takes a connection with accept_within.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace node_test {

class QuietListener {
 public:
  QuietListener();  // records a test failure when it cannot listen
  ~QuietListener();
  QuietListener(const QuietListener&) = delete;
  QuietListener& operator=(const QuietListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The next connection (close-on-exec), waiting at most `limit`; -1 when none came.
  int accept_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace node_test
