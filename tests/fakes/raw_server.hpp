// A loopback TCP server (127.0.0.1, port 0) that answers every connection with bytes the test wrote,
// well-formed or not: malformed heads, bad chunk framing, interim answers, oversized headers, and
// (after a real WebSocket upgrade) any frame bytes. It runs on a thread of its own; stopping (the
// destructor) drops every connection, also held ones. Uses no gtest, so the fuzz targets can use it
// too.
#pragma once

#include "fakes/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_test {

struct RawReply {
  // Answer a WebSocket upgrade with a valid "101 Switching Protocols" before the writes.
  bool websocket_upgrade = false;
  // Written in order once the request head (and a Content-Length body) has been read.
  std::vector<std::string> writes;
  std::chrono::milliseconds gap{0};  // pause between two writes
  // After the writes, keep the connection open (keeping what arrives) until the peer closes or
  // the server stops; otherwise the server closes its sending side and drains for a moment.
  bool hold_open = false;
  // With hold_open: keep the connection even after the peer has ended its side, until the server
  // stops, like a peer that never answers a closing handshake.
  bool deaf = false;
};

class RawServer {
 public:
  // With `tls`, every connection is TLS first (https, wss) and the bytes go inside it.
  explicit RawServer(RawReply reply = {}, std::optional<TlsIdentity> tls = std::nullopt);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Applies to connections accepted from now on.
  void set_reply(RawReply reply);
  std::uint16_t port() const;
  // "<scheme>://127.0.0.1:<port><path>" (the scheme as given: the server does not choose it).
  std::string url(std::string_view scheme, std::string_view path) const;
  // The request heads received so far, in order of arrival.
  std::vector<std::string> requests() const;
  // What connections held open sent after the server's writes, in order of arrival.
  std::string received_after_writes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// WebSocket frame opcodes.
enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// One server-to-client frame: unmasked unless `mask` is set, with the length encoded in the shortest
// form, or as `declared_length` when given (which may differ from the payload sent).
std::string ws_frame(WsOpcode opcode, std::string_view payload, bool fin = true, bool mask = false);
std::string ws_frame_header(std::uint8_t first_byte, std::uint64_t declared_length, bool mask = false);

}  // namespace node_test
