// A loopback WebSocket server for tests: 127.0.0.1, port 0, optional TLS. It runs on a thread of its
// own, so handlers run there. Stopping (the destructor) drops every connection, also silent ones.
#pragma once

#include "fakes/recorded_request.hpp"
#include "fakes/test_ca.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_test {

struct WsFrame {
  bool binary = false;
  std::string data;
  bool close = false;  // in a reply: close the connection normally instead of sending data
};

using WsHandler = std::function<std::vector<WsFrame>(const WsFrame&)>;

struct WsServerOptions {
  std::optional<TlsIdentity> tls;              // serve wss with this identity
  std::optional<std::string> required_bearer;  // otherwise the upgrade gets 401
  std::optional<unsigned> reject_status;       // refuse every upgrade with this status
  std::vector<WsFrame> on_connect;             // sent right after the upgrade
  WsHandler on_message;                        // default: echo each frame with its kind
};

class LoopbackWebSocketServer {
 public:
  explicit LoopbackWebSocketServer(WsServerOptions options = {});
  ~LoopbackWebSocketServer();
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path) const;  // ws:// or wss://
  // Upgrade requests seen (also refused ones) and frames received, in order.
  std::vector<RecordedRequest> upgrades() const;
  std::vector<WsFrame> received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace node_test
