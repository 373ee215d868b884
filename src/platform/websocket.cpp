/*
 * Opens WebSocket connections, plain or over TLS, and carries messages over them as coroutines. A
 * connect parses the URL, checks the headers, then runs TCP, TLS when the scheme asks for it, and
 * the upgrade, stopping at the first step that fails. Success yields a reader and a writer that
 * hold the same state, which lives until both halves and their running calls are gone. That state
 * keeps the stream and two flags, which tell an orderly close and an abort apart from a network
 * failure. Nothing is locked, so both halves must be used from one thread or strand at a time.
 */
#include "platform/websocket.hpp"

#include "platform/net_detail.hpp"
#include "support/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

namespace node_lib::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::Clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

using PlainWs = websocket::stream<WsTcpStream>;
using TlsWs = websocket::stream<beast::ssl_stream<WsTcpStream>>;

struct WebSocketShared {
  Endpoint endpoint;
  std::chrono::milliseconds handshake_timeout{0};
  // Declared before the stream, so it is destroyed after it: a TLS stream never outlives the
  // context it was built on.
  std::shared_ptr<asio::ssl::context> tls_context;
  // Empty until the connect picks one of the two stream types; it does not change again after
  // that.
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  bool closing = false;
  bool aborted = false;

  // The TCP stream under either kind, where expiries are set and the socket is closed. Call it
  // only once a stream is in place: on an empty variant the std::get throws.
  beast::tcp_stream& lowest() {
    if (auto* tls = std::get_if<TlsWs>(&ws)) return beast::get_lowest_layer(*tls);
    return beast::get_lowest_layer(std::get<PlainWs>(ws));
  }

  // The abort is looked at first, because closing the socket makes pending operations fail with a
  // cancellation error that would hide the real cause.
  std::string failure(const char* what, const beast::error_code& ec) const {
    if (aborted) return "WebSocket connection to " + endpoint.origin() + " was aborted";
    if (ec == beast::error::timeout) return std::string(what) + " " + endpoint.origin() + " timed out";
    return std::string(what) + " " + endpoint.origin() + " failed: " + ec.message();
  }

  template <typename Ws>
  asio::awaitable<Result<std::optional<WebSocketMessage>>> read(Ws& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kUseTuple);
    (void)n;
    // The peer dropped the connection after part of a message. Without this test the end-of-file
    // case below would pass the truncated message off as a normal end.
    if (ec == asio::error::eof && !ws.is_message_done()) {
      co_return make_error("WebSocket connection to " + endpoint.origin() + " ended inside a message");
    }
    // An empty optional is the orderly end: a close frame, an end of file between messages, or a
    // read cancelled by our own close. The same cancellation after an abort is an error instead.
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        (ec == asio::error::operation_aborted && closing && !aborted)) {
      co_return std::optional<WebSocketMessage>();
    }
    if (ec) co_return make_error(failure("WebSocket read from", ec));
    WebSocketMessage message;
    message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
    message.data = beast::buffers_to_string(buffer.data());
    // Beast checks UTF-8 frame by frame, but lets a message end inside a character when its last
    // frame is empty.
    if (message.kind == WebSocketMessage::Kind::text && !text::is_valid_utf8(message.data)) {
      co_return make_error("WebSocket read from " + endpoint.origin() + " failed: text message is not valid UTF-8");
    }
    co_return std::optional<WebSocketMessage>(std::move(message));
  }

  template <typename Ws>
  asio::awaitable<Status> write(Ws& ws, bool binary, const std::string& data) {
    // The kind is a setting of the stream that the next message takes on, so it is set before each
    // write. Beast allows one write at a time: await each send before starting another.
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), kUseTuple);
    (void)n;
    if (ec) co_return make_error(failure("WebSocket write to", ec));
    co_return Status{};
  }

  template <typename Ws>
  asio::awaitable<Status> close(Ws& ws) {
    // Set before the first wait, so that a read cancelled while the close runs sees it and reports
    // the end of the stream, not a failure.
    closing = true;
    // The peer gets the handshake time-out to answer; the expiry then drops the connection.
    lowest().expires_after(handshake_timeout);
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kUseTuple);
    if (ec && ec != websocket::error::closed) co_return make_error(failure("WebSocket close of", ec));
    co_return Status{};
  }

  template <typename Ws>
  asio::awaitable<WebSocketConnectResult> upgrade(Ws& ws, const WebSocketOptions& options) {
    WebSocketConnectResult out;
    std::vector<HttpHeader> headers = options.headers;
    if (options.bearer_token) headers.push_back({"Authorization", "Bearer " + *options.bearer_token});
    // The decorator stays in the stream, so it owns a copy of the headers. A repeated name
    // replaces the earlier value: the bearer token, added last, wins over an Authorization header
    // among the options.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, kUseTuple);
    // The server answered, but not with a switch of protocols. Its status, a 401 for example, is
    // passed on apart from the text so that the caller can act on it.
    if (ec == websocket::error::upgrade_declined) {
      out.rejected_status = response.result_int();
      out.error = make_error("WebSocket upgrade refused by " + endpoint.origin() + ": " +
                             http_status_text(response.result_int()));
      co_return out;
    }
    if (ec) {
      out.error = make_error(failure("WebSocket handshake with", ec));
      co_return out;
    }
    // An expiry left over from connecting would otherwise cut off a connection that is merely
    // quiet.
    lowest().expires_never();
    co_return out;
  }
};

}  // namespace detail

using detail::PlainWs;
using detail::TlsWs;

namespace {

// Runs before any network work. The messages name the header at most, never its value, which may
// be a secret.
Status check_options(const WebSocketOptions& options) {
  for (const auto& h : options.headers) {
    if (!detail::valid_header_name(h.name)) return make_error("invalid HTTP header name");
    if (!detail::valid_header_value(h.value)) return make_error("invalid HTTP header value for " + h.name);
  }
  if (options.bearer_token && !detail::valid_header_value(*options.bearer_token)) {
    return make_error("invalid HTTP header value for Authorization");
  }
  return {};
}

}  // namespace

asio::awaitable<WebSocketConnectResult> connect_websocket(std::string url, WebSocketOptions options) {
  WebSocketConnectResult out;
  auto endpoint = detail::parse_endpoint(url, "ws", "wss");
  if (!endpoint) {
    out.error = std::move(endpoint).error();
    co_return out;
  }
  if (auto st = check_options(options); !st) {
    out.error = std::move(st).error();
    co_return out;
  }
  auto shared = std::make_shared<detail::WebSocketShared>();
  shared->endpoint = std::move(*endpoint);
  shared->handshake_timeout = options.handshake_timeout;
  // One point in time for both TCP and TLS, not a fresh allowance for each: with a limit of 10
  // seconds, a TCP connect that takes 4 leaves 6 for TLS.
  const auto deadline = Clock::now() + options.handshake_timeout;
  auto ex = co_await asio::this_coro::executor;
  if (shared->endpoint.tls) {
    auto ctx = detail::client_tls_context(options.roots);
    if (!ctx) {
      out.error = ctx.error();
      co_return out;
    }
    shared->tls_context = *ctx;
    auto& ws = shared->ws.emplace<TlsWs>(ex, *shared->tls_context);
    beast::get_lowest_layer(ws).teardown_limit = options.handshake_timeout;
    if (auto c = co_await detail::connect_tcp(beast::get_lowest_layer(ws), shared->endpoint, deadline); !c) {
      out.error = std::move(c).error();
      co_return out;
    }
    if (auto h = co_await detail::tls_handshake(ws.next_layer(), shared->endpoint, deadline); !h) {
      out.error = std::move(h).error();
      co_return out;
    }
    out = co_await shared->upgrade(ws, options);
  } else {
    auto& ws = shared->ws.emplace<PlainWs>(ex);
    beast::get_lowest_layer(ws).teardown_limit = options.handshake_timeout;
    if (auto c = co_await detail::connect_tcp(beast::get_lowest_layer(ws), shared->endpoint, deadline); !c) {
      out.error = std::move(c).error();
      co_return out;
    }
    out = co_await shared->upgrade(ws, options);
  }
  // An empty message is the mark of success, so every failing step has to set a text that is not
  // empty.
  if (!out.error.message().empty()) co_return out;
  out.connection.emplace(WebSocketConnection{WebSocketReader(shared), WebSocketWriter(shared)});
  co_return out;
}

WebSocketReader::WebSocketReader(std::shared_ptr<detail::WebSocketShared> shared) : shared_(std::move(shared)) {}
WebSocketReader::~WebSocketReader() = default;

asio::awaitable<Result<std::optional<WebSocketMessage>>> WebSocketReader::read() {
  // The local copy keeps the stream alive while the read waits, even if the reader is destroyed
  // meanwhile. It is taken when the coroutine starts, so the reader must still exist then; the
  // writer's calls work the same way.
  auto shared = shared_;
  if (auto* tls = std::get_if<TlsWs>(&shared->ws)) co_return co_await shared->read(*tls);
  co_return co_await shared->read(std::get<PlainWs>(shared->ws));
}

WebSocketWriter::WebSocketWriter(std::shared_ptr<detail::WebSocketShared> shared) : shared_(std::move(shared)) {}
WebSocketWriter::~WebSocketWriter() = default;

// The text is taken by value: the write refers to it without copying, and this coroutine's frame
// holds it until the write is done.
asio::awaitable<Status> WebSocketWriter::send_text(std::string text) {
  auto shared = shared_;
  if (auto* tls = std::get_if<TlsWs>(&shared->ws)) co_return co_await shared->write(*tls, false, text);
  co_return co_await shared->write(std::get<PlainWs>(shared->ws), false, text);
}

asio::awaitable<Status> WebSocketWriter::send_binary(std::string data) {
  auto shared = shared_;
  if (auto* tls = std::get_if<TlsWs>(&shared->ws)) co_return co_await shared->write(*tls, true, data);
  co_return co_await shared->write(std::get<PlainWs>(shared->ws), true, data);
}

asio::awaitable<Status> WebSocketWriter::close() {
  auto shared = shared_;
  if (auto* tls = std::get_if<TlsWs>(&shared->ws)) co_return co_await shared->close(*tls);
  co_return co_await shared->close(std::get<PlainWs>(shared->ws));
}

void WebSocketWriter::abort() {
  // Set before the socket closes, so that the operations this cancels report the abort. No close
  // frame is sent and nothing is waited for.
  shared_->aborted = true;
  shared_->lowest().close();
}

}  // namespace node_lib::platform
