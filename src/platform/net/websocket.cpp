#include "platform/net/websocket.hpp"

#include "platform/net/net_detail.hpp"
#include "platform/net/send_queue.hpp"
#include "platform/net/ws_frame_merge.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"
#include "support/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <variant>

namespace node_lib::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::Clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// What one read takes from the connection at most, and one write hands it: small enough that a
// slow link shows progress, large enough that the frame headers cost nothing.
constexpr std::size_t kReadPiece = std::size_t{256} << 10;
constexpr std::size_t kWritePiece = std::size_t{64} << 10;

// What the kernel may hold that the peer's window has not taken yet. Left alone it takes megabytes
// (the send buffer grows to fit), so a peer that reads nothing would stall no write until all of
// that had been queued, and many small messages would never meet the write-progress rule.
constexpr int kUnsentLimit = 128 << 10;

void bound_unsent(beast::tcp_stream& stream) {
  using UnsentLowWater = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
  beast::error_code ignored;  // without it the connection works as before, only buffers more
  stream.socket().set_option(UnsentLowWater(kUnsentLimit), ignored);
}

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

}  // namespace

namespace detail {

// Reads go through the layer that joins tiny fragments (see ws_frame_merge.hpp).
using PlainWs = websocket::stream<WsFrameMergeStream<WsTcpStream>>;
using TlsWs = websocket::stream<WsFrameMergeStream<beast::ssl_stream<WsTcpStream>>>;

struct WebSocketShared : std::enable_shared_from_this<WebSocketShared> {
  Endpoint endpoint;
  std::chrono::milliseconds handshake_timeout{0};
  std::size_t max_message = 0;
  std::chrono::milliseconds ping_after{0};
  std::chrono::milliseconds silence_limit{0};
  SilenceClock clock;
  std::shared_ptr<asio::ssl::context> tls_context;
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  bool closing = false;
  bool aborted = false;
  bool silent = false;  // the silence watch dropped the connection
  std::optional<std::string> refusal;  // why a message was refused, with a close frame sent
  bool refusal_closing = false;        // that close frame's close is still under way
  Clock::time_point last_arrival = Clock::now();
  Clock::time_point read_started = Clock::now();
  Clock::time_point write_progress = Clock::now();
  bool writing = false;
  Clock::time_point acknowledged_at = Clock::now();  // when the count below was last seen to rise
  std::uint64_t acknowledged = 0;
  bool ping_in_flight = false;

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }

  beast::tcp_stream& lowest() {
    if (auto* tls = std::get_if<TlsWs>(&ws)) return beast::get_lowest_layer(*tls);
    return beast::get_lowest_layer(std::get<PlainWs>(ws));
  }

  std::string failure(const char* what, const beast::error_code& ec) const {
    if (aborted) return "WebSocket connection to " + endpoint.origin() + " was aborted";
    if (ec == beast::error::timeout) return std::string(what) + " " + endpoint.origin() + " timed out";
    return std::string(what) + " " + endpoint.origin() + " failed: " + ec.message();
  }

  template <typename Ws>
  asio::awaitable<Result<std::optional<WebSocketMessage>>> read(Ws& ws) {
    if (refusal) co_return make_error(*refusal);
    // Time spent outside a read (the caller busy with the last message) is not the peer's silence.
    read_started = now();
    auto reading = read_message(ws);
    auto watching = watch_silence(ws);
    std::optional<Result<std::optional<WebSocketMessage>>> read =
        co_await async::value_unless(std::move(reading), std::move(watching));
    if (!read) co_return make_error(silence_text());
    co_return std::move(*read);
  }

  // Beast refuses a frame header announcing more than this before any payload is read (closing with
  // 1009 itself); up to it the limit is ours, checked once the first payload bytes arrive, so the
  // refusal can name the size.
  std::size_t header_ceiling() const {
    return max_message > std::numeric_limits<std::size_t>::max() / 4 ? 0 : max_message * 4;
  }

  std::string too_large(const std::string& size) const {
    return "WebSocket read from " + endpoint.origin() + " failed: a message of " + size +
           " exceeded the locally configured limit of " + std::to_string(max_message) + " bytes";
  }

  // Refuses a message of `size` bytes or more, over the limit: a close frame tells the peer why, and
  // the read fails at once. The peer's answer is waited for in the background, at most the handshake
  // time-out; nothing else is sent on this connection after the close frame.
  template <typename Ws>
  std::string refuse_too_large(Ws& ws, std::uint64_t size) {
    refusal = too_large(std::to_string(size) + " bytes or more");
    if (!closing && !aborted) {
      closing = true;
      auto limit = std::make_shared<asio::steady_timer>(ws.get_executor(), handshake_timeout);
      limit->async_wait([weak = weak_from_this()](const beast::error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->lowest().close();
      });
      // The close keeps the connection until it is done: dropped at once, a peer still sending the
      // refused message would get a reset and could lose the close frame unread.
      refusal_closing = true;
      ws.async_close(websocket::close_reason(websocket::close_code::too_big, "message too big"),
                     [limit, self = shared_from_this()](const beast::error_code&) {
                       limit->cancel();
                       self->refusal_closing = false;
                     });
    }
    return *refusal;
  }

  std::string silence_text() const { return "relay silent for " + duration_text(silence_limit); }

  // Ends only by dropping the connection after `silence_limit` without anything arriving, which
  // ends the pending read as well; pings the peer once per quiet spell of `ping_after`. Silence is
  // time in which this process ran: a wake later than planned by a whole `ping_after` or more means
  // it was stopped (a debugger, a cgroup freezer, heavy swapping), so instead of a verdict a new
  // spell starts, as one whose ping is due now: a live peer has the rest of the limit to answer.
  template <typename Ws>
  asio::awaitable<void> watch_silence(Ws& ws) {
    std::optional<Clock::time_point> pinged_for;
    std::optional<Clock::time_point> planned;
    Clock::time_point resumed = Clock::time_point::min();
    for (;;) {
      const Clock::time_point now = this->now();
      const bool was_stopped = planned && now - *planned >= ping_after;
      if (was_stopped) resumed = now - ping_after;
      const Clock::time_point since = std::max({last_arrival, read_started, resumed});
      if (now - since >= silence_limit) {
        silent = true;
        lowest().close();
        co_return;
      }
      if ((was_stopped || now - since >= ping_after) && pinged_for != since) {
        pinged_for = since;
        ping(ws);
      }
      const Clock::time_point next = pinged_for == since ? since + silence_limit : since + ping_after;
      planned = next;
      auto waiting = async::sleep_for(next - now);
      co_await std::move(waiting);
    }
  }

  // At most one ping at a time; its end needs nothing from the connection, which may be gone by then.
  template <typename Ws>
  void ping(Ws& ws) {
    if (ping_in_flight || closing || aborted) return;
    ping_in_flight = true;
    ws.async_ping({}, [weak = weak_from_this()](const beast::error_code&) {
      if (auto self = weak.lock()) self->ping_in_flight = false;
    });
  }

  template <typename Ws>
  asio::awaitable<Result<std::optional<WebSocketMessage>>> read_message(Ws& ws) {
    WebSocketMessage message;
    // Reads go straight into the message: past `size` it holds room for the next one, grown to what
    // the current frame announces, and geometrically, so a message of many small frames costs one
    // read of each and is never copied over and over. It starts small: most messages are.
    std::string& data = message.data;
    data.resize(data.capacity());
    std::size_t size = 0;
    do {
      const std::size_t room = std::min(kReadPiece, data.size() - size);
      auto [ec, n] = co_await ws.async_read_some(asio::buffer(data.data() + size, room), kUseTuple);
      if (ec == asio::error::eof && !ws.is_message_done()) {
        co_return make_error("WebSocket connection to " + endpoint.origin() + " ended inside a message");
      }
      if (ec == websocket::error::closed || ec == asio::error::eof ||
          (ec == asio::error::operation_aborted && closing && !aborted)) {
        co_return std::optional<WebSocketMessage>();
      }
      if (ec && silent) co_return make_error(silence_text());
      if (ec == websocket::error::message_too_big) {
        co_return make_error(too_large("more than " + std::to_string(header_ceiling()) + " bytes"));
      }
      if (ec) co_return make_error(failure("WebSocket read from", ec));
      last_arrival = now();
      size += n;
      if (ws.is_message_done()) break;
      // What the current frame still announces counts now: an oversized message is refused before
      // it is held, and the refusal names its size.
      const std::size_t hint = ws.read_size_hint(1);
      const std::size_t rest = hint > 1 ? hint : 0;
      if (size > max_message || rest > max_message - size) {
        co_return make_error(refuse_too_large(ws, size + rest));
      }
      // At least a byte of room for whatever comes next.
      const std::size_t wanted = size + std::max<std::size_t>(rest, 1);
      if (wanted > data.size()) data.resize(std::max(wanted, std::min(max_message, 2 * data.size())));
    } while (!ws.is_message_done());
    data.resize(size);
    if (size > max_message) co_return make_error(refuse_too_large(ws, size));
    message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
    // Beast checks UTF-8 frame by frame, but lets a message end inside a character when its last
    // frame is empty.
    if (message.kind == WebSocketMessage::Kind::text && !text::is_valid_utf8(message.data)) {
      co_return make_error("WebSocket read from " + endpoint.origin() + " failed: text message is not valid UTF-8");
    }
    co_return std::optional<WebSocketMessage>(std::move(message));
  }

  // In pieces (frames of one message), each accepted piece counting as progress.
  template <typename Ws>
  asio::awaitable<Status> write(Ws& ws, bool binary, const std::string& data) {
    if (refusal) co_return make_error("WebSocket write to " + endpoint.origin() + " failed: the connection is closing");
    ws.binary(binary);
    (void)last_taken();  // a spell of waiting may start with this write
    write_progress = Clock::now();
    writing = true;
    std::size_t at = 0;
    for (;;) {
      const std::size_t n = std::min(kWritePiece, data.size() - at);
      const bool last = at + n == data.size();
      auto [ec, written] = co_await ws.async_write_some(last, asio::buffer(data.data() + at, n), kUseTuple);
      (void)written;
      writing = !last && !ec;
      if (ec) co_return make_error(failure("WebSocket write to", ec));
      write_progress = Clock::now();
      at += n;
      if (last) co_return Status{};
    }
  }

  // A spell of waiting starts when something waits after nothing did; within it only the peer's
  // acknowledgements count, as the system accepting more bytes is no sign of the peer reading them.
  std::optional<Clock::time_point> last_taken() {
    const Clock::time_point now = Clock::now();
    std::optional<SendQueue> queue;
    if (ws.index() != 0 && lowest().socket().is_open()) queue = send_queue(lowest().socket().native_handle());
    const bool queued = queue && queue->unacknowledged > 0;
    if (queue && queue->acknowledged != acknowledged) acknowledged_at = now;
    if (queue) acknowledged = queue->acknowledged;
    if (!writing && !queued) {
      acknowledged_at = now;
      return std::nullopt;
    }
    // Without the system's count, a piece of the write accepted is the only progress there is.
    return queue ? acknowledged_at : std::max(acknowledged_at, write_progress);
  }

  template <typename Ws>
  asio::awaitable<Status> close(Ws& ws, WebSocketClose frame, std::chrono::milliseconds limit) {
    if (refusal) {
      if (!refusal_closing) lowest().close();
      co_return make_error("WebSocket close of " + endpoint.origin() + " failed: a close frame was already sent");
    }
    closing = true;
    // The answer may have to come through a read already pending, which no expiry set now bounds:
    // after `limit` the connection is dropped, which ends both.
    auto closing_op = send_close(ws, std::move(frame));
    auto dropping = drop_after(limit);
    std::optional<Status> closed = co_await async::value_unless(std::move(closing_op), std::move(dropping));
    if (!closed) co_return make_error("WebSocket close of " + endpoint.origin() + " timed out");
    co_return std::move(*closed);
  }

  template <typename Ws>
  asio::awaitable<Status> send_close(Ws& ws, WebSocketClose frame) {
    websocket::close_reason reason(static_cast<websocket::close_code>(frame.code), frame.reason);
    auto [ec] = co_await ws.async_close(reason, kUseTuple);
    if (ec && ec != websocket::error::closed) co_return make_error(failure("WebSocket close of", ec));
    co_return Status{};
  }

  asio::awaitable<void> drop_after(std::chrono::milliseconds limit) {
    auto waiting = async::sleep_for(limit);
    co_await std::move(waiting);
    lowest().close();
  }

  template <typename Ws>
  asio::awaitable<WebSocketConnectResult> upgrade(Ws& ws, const WebSocketOptions& options) {
    WebSocketConnectResult out;
    std::vector<HttpHeader> headers = options.headers;
    if (options.bearer_token) headers.push_back({"Authorization", "Bearer " + *options.bearer_token});
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, kUseTuple);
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
    lowest().expires_never();
    ws.read_message_max(header_ceiling());
    ws.control_callback([this](websocket::frame_type, beast::string_view) { last_arrival = now(); });
    last_arrival = now();
    co_return out;
  }
};

}  // namespace detail

using detail::PlainWs;
using detail::TlsWs;

namespace {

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
  auto connecting = connect_websocket(std::move(url), std::move(options), SilenceClock());
  co_return co_await std::move(connecting);
}

asio::awaitable<WebSocketConnectResult> connect_websocket(std::string url, WebSocketOptions options,
                                                          SilenceClock clock) {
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
  shared->max_message = options.max_message;
  shared->ping_after = options.ping_after;
  shared->silence_limit = options.silence_limit;
  shared->clock = std::move(clock);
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
    bound_unsent(beast::get_lowest_layer(ws));
    if (auto h = co_await detail::tls_handshake(ws.next_layer().next_layer(), shared->endpoint, deadline); !h) {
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
    bound_unsent(beast::get_lowest_layer(ws));
    out = co_await shared->upgrade(ws, options);
  }
  if (!out.error.message().empty()) co_return out;
  out.connection.emplace(WebSocketConnection{WebSocketReader(shared), WebSocketWriter(shared)});
  co_return out;
}

WebSocketReader::WebSocketReader(std::shared_ptr<detail::WebSocketShared> shared) : shared_(std::move(shared)) {}
WebSocketReader::~WebSocketReader() = default;

asio::awaitable<Result<std::optional<WebSocketMessage>>> WebSocketReader::read() {
  auto shared = shared_;
  if (auto* tls = std::get_if<TlsWs>(&shared->ws)) co_return co_await shared->read(*tls);
  co_return co_await shared->read(std::get<PlainWs>(shared->ws));
}

WebSocketWriter::WebSocketWriter(std::shared_ptr<detail::WebSocketShared> shared) : shared_(std::move(shared)) {}
WebSocketWriter::~WebSocketWriter() = default;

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

asio::awaitable<Status> WebSocketWriter::close(WebSocketClose frame, std::optional<std::chrono::milliseconds> limit) {
  auto shared = shared_;
  const std::chrono::milliseconds wait = limit.value_or(shared->handshake_timeout);
  if (auto* tls = std::get_if<TlsWs>(&shared->ws)) co_return co_await shared->close(*tls, std::move(frame), wait);
  co_return co_await shared->close(std::get<PlainWs>(shared->ws), std::move(frame), wait);
}

std::optional<std::chrono::steady_clock::time_point> WebSocketWriter::last_taken() { return shared_->last_taken(); }

void WebSocketWriter::abort() {
  shared_->aborted = true;
  // A refused message's close ends the connection itself, within its own limit.
  if (shared_->refusal_closing) return;
  shared_->lowest().close();
}

}  // namespace node_lib::platform
