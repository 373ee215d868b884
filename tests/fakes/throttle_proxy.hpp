// A TCP proxy on 127.0.0.1 (port 0) in front of a loopback server: what the client sends reaches the
// server at a fixed rate, as over a slow uplink, and the answers come back at once. Its receive
// buffer is kept small, so the client's writes back up instead of vanishing into the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace node_test {

class ThrottleProxy {
 public:
  ThrottleProxy(std::uint16_t upstream_port, std::size_t bytes_per_second);
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  std::uint16_t port() const;
  // "<scheme>://127.0.0.1:<port><path>".
  std::string url(std::string_view scheme, std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The port of a "<scheme>://127.0.0.1:<port>/..." URL.
std::uint16_t port_of(std::string_view url);

}  // namespace node_test
