// WebSocket client (ws and wss URLs) whose connection splits into one reading side and one writing
// side. One coroutine reads and one writes; nothing else touches the connection. Both sides run on the
// executor the connection was opened on. Pings from the peer are answered while reading. While a
// read waits and nothing has arrived for a while, the connection is kept alive with a ping control
// frame, which every peer must answer; a peer that stays silent fails the read. The connection goes
// when both sides are gone, which must happen before its io_context goes. URLs are read by
// support/url.hpp, as the HTTP client's are, so both reach the host a relay URL names.
#pragma once

#include "platform/net/http_client.hpp"
#include "platform/net/tls_roots.hpp"
#include "support/result.hpp"

#include "support/executor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::platform {

struct WebSocketOptions {
  std::optional<std::string> bearer_token;  // sent as "Authorization: Bearer <token>" in the upgrade
  std::vector<HttpHeader> headers;          // further upgrade request headers
  // Name resolution, TCP connect, TLS and the upgrade together; also the longest wait for the peer
  // to end the connection after a close frame (also one sent because the peer broke the protocol).
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  TlsRoots roots;
  // Largest message read; a larger one fails the read with its size as soon as that is known, and the
  // peer gets a close frame 1009 "message too big"; nothing else is sent on the connection after it.
  std::size_t max_message = std::size_t{64} << 20;
  // A ping after this long with nothing read, and a failed read ("relay silent for <n> s") after
  // this long with nothing at all arrived (data, ping, pong or close).
  std::chrono::milliseconds ping_after{std::chrono::seconds(30)};
  std::chrono::milliseconds silence_limit{std::chrono::seconds(90)};
};

// The time the silence watch goes by.
using SilenceClock = std::function<std::chrono::steady_clock::time_point()>;

// A close frame's status code and reason.
struct WebSocketClose {
  std::uint16_t code = 1000;  // normal closure
  std::string reason;
};
inline constexpr std::uint16_t kCloseGoingAway = 1001;

struct WebSocketMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;
};

class WebSocketReader;
class WebSocketWriter;

namespace detail {
struct WebSocketShared;
}

// What connecting produced: the two sides, or an error. When the server answered the upgrade with an
// HTTP status instead of switching protocols, rejected_status holds it (401 for a refused token).
struct WebSocketConnectResult;

async::Awaitable<WebSocketConnectResult> connect_websocket(std::string url,
                                                                 WebSocketOptions options);
// The same with the silence watch going by `clock` instead of steady time. Tests move it on, as a
// process that was stopped and resumed finds it moved.
async::Awaitable<WebSocketConnectResult> connect_websocket(std::string url, WebSocketOptions options,
                                                           SilenceClock clock);

class WebSocketReader {
 public:
  WebSocketReader(WebSocketReader&&) noexcept = default;
  WebSocketReader& operator=(WebSocketReader&&) noexcept = default;
  ~WebSocketReader();

  // The next text or binary message; none when the peer closed the connection (close frame or end of
  // stream between messages). A read pending when the own side closes ends with none as well. A text
  // message is valid UTF-8; a frame that breaks the protocol, or the stream ending inside a message,
  // is an error.
  async::Awaitable<Result<std::optional<WebSocketMessage>>> read();

 private:
  friend async::Awaitable<WebSocketConnectResult> connect_websocket(std::string, WebSocketOptions,
                                                                    SilenceClock);
  explicit WebSocketReader(std::shared_ptr<detail::WebSocketShared> shared);
  std::shared_ptr<detail::WebSocketShared> shared_;
};

class WebSocketWriter {
 public:
  WebSocketWriter(WebSocketWriter&&) noexcept = default;
  WebSocketWriter& operator=(WebSocketWriter&&) noexcept = default;
  ~WebSocketWriter();

  // A message goes out in pieces, so its progress can be watched (see last_taken).
  async::Awaitable<Status> send_text(std::string text);
  async::Awaitable<Status> send_binary(std::string data);
  // When the peer last took any of what waits for it: the latest of the start of the write in
  // progress, a piece of it accepted by the connection, and a rise in what the system counts as
  // acknowledged by the peer (or a send queue found empty) as seen by this call, so a watcher calls
  // it every so often. Bytes a finished write left in the system's send queue still wait: a peer that
  // stops reading stalls them there without ever stalling a write of its own. None while nothing
  // waits: no write in progress and none of the bytes written unacknowledged.
  std::optional<std::chrono::steady_clock::time_point> last_taken();
  // Sends a close frame (a normal one by default) and waits for the peer's answer, which the reading
  // side then sees as the end. After `limit` (by default the handshake time-out) without the answer
  // the connection is dropped and this fails.
  async::Awaitable<Status> close(WebSocketClose frame = {}, std::optional<std::chrono::milliseconds> limit = {});
  // Drops the connection at once, without a close frame; pending reads and writes end with an error.
  void abort();

 private:
  friend async::Awaitable<WebSocketConnectResult> connect_websocket(std::string, WebSocketOptions,
                                                                    SilenceClock);
  explicit WebSocketWriter(std::shared_ptr<detail::WebSocketShared> shared);
  std::shared_ptr<detail::WebSocketShared> shared_;
};

struct WebSocketConnection {
  WebSocketReader reader;
  WebSocketWriter writer;
};

struct WebSocketConnectResult {
  std::optional<WebSocketConnection> connection;  // set on success
  Error error;                                    // set on failure
  std::optional<unsigned> rejected_status;
  bool ok() const { return connection.has_value(); }
};

}  // namespace node_lib::platform
