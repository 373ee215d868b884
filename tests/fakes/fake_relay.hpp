// A fake relay on 127.0.0.1 (port 0): a WebSocket endpoint that checks the bearer token and answers
// each upgrade as the test says (accept, refuse with a status, hang after the TCP accept, close or
// drop at once, never read), records every frame with its arrival time, and sends frames, closes or
// drops on the test's word; plus an HTTP side with upload and file endpoints. The servers run on
// threads of their own; the waits below are awaitable on the test's executor and always bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_http_server.hpp"
#include "fakes/recorded_request.hpp"
#include "fakes/test_ca.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_test {

// One frame the relay received.
struct RelayFrame {
  std::size_t connection = 0;  // 1 for the first accepted connection
  bool binary = false;
  std::string data;
  std::optional<std::string> type;  // "type" of a text frame holding a JSON object
  std::chrono::steady_clock::time_point at;

  // The text parsed as JSON (null when it is not JSON).
  nlohmann::json json() const;
};

// How a connection's reading ended: with the node's close frame (its code and reason), or with code
// 1006 when the connection went without one; and how many frames of that connection came before.
struct RelayClose {
  std::uint16_t code = 0;
  std::string reason;
  std::size_t frames_before = 0;
};

// How the relay answers the upgrades that come from now on.
enum class UpgradeAnswer {
  accept,        // upgrade (after the bearer check: a wrong token gets 401) and serve
  refuse,        // answer the upgrade with the given HTTP status
  hang,          // accept the TCP connection, then neither read nor answer
  close,         // upgrade, then a normal close frame at once
  drop,          // upgrade, then drop the TCP connection without a close frame
  stop_reading,  // upgrade, then never read (with a receive buffer of a few KiB): what the node sends backs up
};

struct FakeRelayOptions {
  std::string access_token;         // the bearer token an upgrade must carry
  std::optional<TlsIdentity> tls;   // serve wss (and https) with this identity
};

class FakeRelay {
 public:
  explicit FakeRelay(FakeRelayOptions options);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "ws://127.0.0.1:<port>/agent" (wss with TLS).
  std::string url() const;

  // From the next upgrade on; `status` is used with `refuse`.
  void answer(UpgradeAnswer answer, unsigned status = 0);

  // To the newest connection; false when it is no longer open.
  bool send_text(std::string text);
  bool send_binary(std::string data);
  // A normal close frame on the newest connection.
  bool close();
  // Drops the newest connection's TCP connection without a close frame.
  bool drop();

  std::vector<RelayFrame> frames() const;
  // Upgrade requests seen (also refused ones), in order.
  std::vector<RecordedRequest> upgrades() const;
  // TCP connections accepted (also those refused or left hanging).
  std::size_t attempts() const;
  // WebSocket connections accepted.
  std::size_t connections() const;
  // Whether the given connection (counted from 1) has ended.
  bool connection_ended(std::size_t connection) const;
  // How the given connection's reading ended; none while it reads (or when it never read).
  std::optional<RelayClose> close_of(std::size_t connection) const;

  // The next frame of `type` after the last one this call returned for that type; fails after
  // `limit` with the types of every frame that did arrive.
  node_lib::async::Awaitable<node_lib::Result<RelayFrame>> next_frame(std::string type,
                                                                      std::chrono::milliseconds limit);
  // Until at least `count` TCP connections / WebSocket connections were accepted.
  node_lib::async::Awaitable<node_lib::Status> wait_for_attempts(std::size_t count, std::chrono::milliseconds limit);
  node_lib::async::Awaitable<node_lib::Status> wait_for_connections(std::size_t count,
                                                                    std::chrono::milliseconds limit);
  // Until the given connection has ended (the node closed or dropped it).
  // Ping control frames received so far (counted while the relay reads), and a bounded wait for them.
  std::size_t pings() const;
  node_lib::async::Awaitable<node_lib::Status> wait_for_pings(std::size_t count, std::chrono::milliseconds limit);
  node_lib::async::Awaitable<node_lib::Status> wait_for_end(std::size_t connection, std::chrono::milliseconds limit);

  // HTTP side. An upload URL takes POSTs at "/upload/<name>" and answers with the upload reply
  // (default: 200 with {"media_url": file_url(name)}). A served file answers GET "/files/<name>".
  std::string upload_url(std::string_view name);
  void set_upload_reply(ServerReply reply);
  std::string serve_file(std::string_view name, std::string content,
                         std::string content_type = "application/octet-stream");
  std::string file_url(std::string_view name) const;
  // The POSTs to upload URLs, in order.
  std::vector<RecordedRequest> uploads() const;
  // For further endpoints.
  LoopbackHttpServer& http() { return http_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  LoopbackHttpServer http_;
};

}  // namespace node_test
