#include "fakes/loopback_servers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace node_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes awaited operations return their error code in a tuple instead of throwing, so a dropped
// connection is an ordinary early return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The pattern repeats with a prime period, so it never lines up with buffer sizes; copying from one
// precomputed period keeps 200 MiB bodies cheap to make and to check.
constexpr std::size_t kPatternPeriod = 65521;

const std::vector<char>& pattern_period() {
  // Built once, on first use; initialisation of a local static is thread-safe, so server and test
  // threads may both be first.
  static const std::vector<char> period = [] {
    std::vector<char> p(kPatternPeriod);
    // i * 31 alone would repeat every 256 bytes; the i / 251 term shifts it. Byte 0 is 0, while
    // byte 256 is (7936 + 1) & 0xff = 1.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    return p;
  }();
  return period;
}

// Calls f(offset within the output, pattern bytes) for consecutive pieces covering out.
template <typename F>
void for_pattern_pieces(std::uint64_t offset, std::size_t size, F f) {
  const auto& period = pattern_period();
  std::size_t done = 0;
  while (done < size) {
    // Each piece ends at the end of the period at the latest. For offset 65520 and size 10 the
    // first piece is the 1 byte at 65520 and the second the 9 bytes from 0.
    const std::size_t at = static_cast<std::size_t>((offset + done) % kPatternPeriod);
    const std::size_t len = std::min(size - done, kPatternPeriod - at);
    f(done, period.data() + at, len);
    done += len;
  }
}

}  // namespace

char pattern_byte(std::uint64_t offset) { return pattern_period()[offset % kPatternPeriod]; }

void fill_pattern(std::uint64_t offset, std::span<char> out) {
  for_pattern_pieces(offset, out.size(),
                     [&](std::size_t at, const char* src, std::size_t len) { std::memcpy(out.data() + at, src, len); });
}

bool matches_pattern(std::uint64_t offset, std::string_view data) {
  // Empty data matches. After a first mismatch the remaining pieces are still visited, but no
  // longer compared.
  bool same = true;
  for_pattern_pieces(offset, data.size(), [&](std::size_t at, const char* src, std::size_t len) {
    same = same && std::memcmp(data.data() + at, src, len) == 0;
  });
  return same;
}

namespace {

template <typename Fields>
void record_head(RecordedRequest& rec, const http::request_header<Fields>& head) {
  rec.method = std::string(head.method_string());
  rec.target = std::string(head.target());
  // "/a?b=1" gives the path "/a". Without a "?" find() returns npos and substr() keeps the whole
  // target.
  rec.path = rec.target.substr(0, rec.target.find('?'));
  for (const auto& f : head) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

// Accepts on 127.0.0.1:0 and runs one session coroutine per connection on a thread of its own. A
// session gets the TLS context (or null) from here, never through its owner, whose pointer to this
// core is not yet set while the thread starts and already cleared while it stops.
class ServerCore {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket, asio::ssl::context*)>;

  ServerCore(const std::optional<TlsIdentity>& tls, Session session) : session_(std::move(session)) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, so servers can run side by side; the number is read
    // back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The accept must be queued before the thread runs: run() returns as soon as the context has
    // no work left.
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return without finishing the sessions, and join() waits for whatever step
  // is executing, such as a handler. This must not happen on the server's own thread, which cannot
  // join itself.
  ~ServerCore() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  asio::ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      // A failed accept ends the loop for good: sessions already running go on, but no new
      // connection is taken.
      if (ec) co_return;
      asio::co_spawn(ioc_, session_(std::move(socket), tls()), asio::detached);
    }
  }

  Session session_;
  // Declared before acceptor_, which is constructed from it and destroyed before it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Runs body(stream) over plain TCP or, with a context, over TLS after the server handshake.
template <typename Body>
asio::awaitable<void> with_stream(asio::ssl::context* tls, tcp::socket socket, Body body) {
  if (tls) {
    TlsStream stream(std::move(socket), *tls);
    // A client that connects but never finishes the handshake is dropped after ten seconds. The
    // session then ends before anything is recorded.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    // The deadline has to be lifted, or it would still cut off the slow replies and long-lived
    // WebSocket sessions that follow.
    beast::get_lowest_layer(stream).expires_never();
    auto serving = body(std::move(stream));
    co_await std::move(serving);
  } else {
    auto serving = body(beast::tcp_stream(std::move(socket)));
    co_await std::move(serving);
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The result is dropped, so a cancelled timer just ends the sleep early.
  co_await timer.async_wait(use_tuple);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to case, so "authorization" finds "Authorization". When a
    // header is repeated, the first value wins.
    if (beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

ServerReply ServerReply::text(unsigned status, std::string body, std::string content_type) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

ServerReply ServerReply::silence() {
  ServerReply r;
  // serve() tests this flag before it uses the status, headers or body, so none of them matter
  // here.
  r.silent = true;
  return r;
}

ServerReply ServerReply::redirect(unsigned status, std::string location) {
  ServerReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct LoopbackHttpServer::Impl {
  ServerOptions options;
  mutable std::mutex mutex;
  std::map<std::string, HttpHandler> handlers;
  std::vector<RecordedRequest> requests;
  std::unique_ptr<ServerCore> core;

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    // Removes Beast's default body limit, so that large uploads get through.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    RecordedRequest rec;
    record_head(rec, parser.get());
    std::vector<char> chunk(256 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      // The buffer has to be offered anew for every read, since the parser moves data and size on
      // as it fills it.
      parser.get().body().size = chunk.size();
      auto [rec_ec, m] = co_await http::async_read(stream, buffer, parser, use_tuple);
      // A full chunk is reported as need_buffer, which here just means another round; other errors
      // end the session with the request unrecorded.
      if (rec_ec == http::error::need_buffer) rec_ec = {};
      if (rec_ec) co_return;
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (rec.body_matches_pattern) {
        // body_size is still the count before this chunk, and so the chunk's offset in the
        // pattern. It must be increased only afterwards.
        rec.body_matches_pattern = matches_pattern(rec.body_size, std::string_view(chunk.data(), got));
      }
      const std::size_t keep =
          std::min<std::uint64_t>(got, RecordedRequest::kKeptBodyBytes - rec.body.size());
      rec.body.append(chunk.data(), keep);
      rec.body_size += got;
    }
    HttpHandler handler;
    {
      std::lock_guard lock(mutex);
      // The request is recorded before it is answered, so a test that has the reply can rely on
      // finding it. The handler is copied out and runs without the lock, free to call on() or
      // requests().
      requests.push_back(rec);
      if (auto it = handlers.find(rec.path); it != handlers.end()) handler = it->second;
    }
    // Handlers run on the single server thread, so a blocking one stalls every connection. The
    // reply's delay does not, as it only suspends this coroutine.
    ServerReply reply = handler ? handler(rec) : ServerReply::text(404, "no handler");
    if (reply.silent) {
      // Holds the connection open unanswered; destroying the server drops it long before the hour
      // is over.
      co_await sleep_for(std::chrono::hours(1));
      co_return;
    }
    if (reply.delay.count() > 0) co_await sleep_for(reply.delay);

    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.set(http::field::connection, "close");
    const std::uint64_t size = reply.generated_size ? *reply.generated_size : reply.body.size();
    if (reply.chunked) {
      res.set(http::field::transfer_encoding, "chunked");
    } else {
      // A declared_size replaces the true size in the header only; the loop below still sends
      // `size` bytes.
      res.set(http::field::content_length, std::to_string(reply.declared_size.value_or(size)));
    }
    // Only the header goes through Beast. The body is written by hand, which lets it be generated,
    // framed or left shorter than announced.
    http::response_serializer<http::empty_body> sr{res};
    if (auto [wec, w] = co_await http::async_write_header(stream, sr, use_tuple); wec) co_return;
    std::uint64_t sent = 0;
    while (sent < size) {
      std::string_view piece;
      if (reply.generated_size) {
        // Generated bodies reuse the request's chunk as scratch space, so memory stays at 256 KiB
        // whatever the size. `sent` is the offset that continues the pattern from piece to piece.
        const std::size_t len = std::min<std::uint64_t>(chunk.size(), size - sent);
        fill_pattern(sent, std::span(chunk.data(), len));
        piece = std::string_view(chunk.data(), len);
      } else {
        piece = std::string_view(reply.body).substr(sent, chunk.size());
      }
      std::string frame_head, frame_tail;
      if (reply.chunked) {
        char hex[32];
        // The chunk length is hexadecimal: 262144 bytes are announced as "40000".
        std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
        frame_head = hex;
        frame_tail = "\r\n";
      }
      std::array<asio::const_buffer, 3> bufs{asio::buffer(frame_head), asio::buffer(piece.data(), piece.size()),
                                             asio::buffer(frame_tail)};
      if (auto [wec, w] = co_await asio::async_write(stream, bufs, use_tuple); wec) co_return;
      // Counts body bytes only, without the chunk framing, because it is compared with `size`.
      sent += piece.size();
    }
    if (reply.chunked) {
      // The zero-length chunk ends a chunked body. An empty body skips the loop and consists of
      // this alone.
      if (auto [wec, w] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple); wec) {
        co_return;
      }
    }
    if (reply.hold_open) {
      co_await sleep_for(std::chrono::hours(1));
      co_return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read everything before the socket goes.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    char sink[256];
    // Ends when the client closes, on an error, or at the one deadline set above, which is not
    // renewed per read.
    for (;;) {
      auto [rec_ec, m] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink), use_tuple);
      if (rec_ec) break;
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  // The core starts its thread in its constructor, and the first session may read the options at
  // once, so they are stored first.
  impl_->options = std::move(options);
  Impl* self = impl_.get();
  impl_->core = std::make_unique<ServerCore>(impl_->options.tls, [self](tcp::socket socket, asio::ssl::context* tls) {
    return with_stream(tls, std::move(socket),
                       [self](auto stream) { return self->serve(std::move(stream)); });
  });
}

// Joins the server thread while the mutex, handlers and recordings it uses still exist.
LoopbackHttpServer::~LoopbackHttpServer() { impl_->core.reset(); }

void LoopbackHttpServer::on(std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Setting a path again replaces its handler for later requests. Lookup is by exact path without
  // the query; an unknown path gets a 404.
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::uint16_t LoopbackHttpServer::port() const { return impl_->core->port(); }

std::string LoopbackHttpServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

struct LoopbackWebSocketServer::Impl {
  WsServerOptions options;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> upgrades;
  std::vector<WsFrame> received;
  std::unique_ptr<ServerCore> core;

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple); ec) co_return;
    RecordedRequest rec;
    record_head(rec, req);
    {
      std::lock_guard lock(mutex);
      // Recorded before the decision below, so upgrades() also holds the refused ones.
      upgrades.push_back(rec);
    }
    unsigned refuse = 0;
    // The order decides the answer: a forced status beats everything, and a plain request with a
    // wrong token gets 401, not 400. A missing Authorization header compares as unequal and is
    // refused too.
    if (options.reject_status) {
      refuse = *options.reject_status;
    } else if (options.required_bearer &&
               rec.header("Authorization") != "Bearer " + *options.required_bearer) {
      refuse = 401;
    } else if (!websocket::is_upgrade(req)) {
      refuse = 400;
    }
    if (refuse != 0) {
      http::response<http::string_body> res{static_cast<http::status>(refuse), 11};
      res.body() = "refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The request was already read above to be checked, so it is passed in and not read from the
    // stream again.
    if (auto [ec] = co_await ws.async_accept(req, use_tuple); ec) co_return;
    // Returns false when the session is over, by a close or a failed write. A close frame's data
    // is not sent, and frames queued after it are dropped.
    auto send = [&ws](const WsFrame& f) -> asio::awaitable<bool> {
      if (f.close) {
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return false;
      }
      ws.binary(f.binary);
      auto [ec, n] = co_await ws.async_write(asio::buffer(f.data), use_tuple);
      co_return !ec;
    };
    // These go out before the first read, so the client gets them without sending anything.
    for (const auto& f : options.on_connect) {
      if (!co_await send(f)) co_return;
    }
    for (;;) {
      // A new buffer for each message keeps one message's bytes out of the next. A close from the
      // client arrives as a read error and ends the session.
      beast::flat_buffer message;
      if (auto [ec, n] = co_await ws.async_read(message, use_tuple); ec) co_return;
      WsFrame frame{!ws.got_text(), beast::buffers_to_string(message.data()), false};
      {
        std::lock_guard lock(mutex);
        received.push_back(frame);
      }
      // Without an on_message callback the frame is echoed. A callback that returns no frames
      // leaves the message unanswered, and the next read starts only after all replies are
      // written.
      std::vector<WsFrame> replies = options.on_message ? options.on_message(frame) : std::vector{frame};
      for (const auto& r : replies) {
        if (!co_await send(r)) co_return;
      }
    }
  }
};

LoopbackWebSocketServer::LoopbackWebSocketServer(WsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  Impl* self = impl_.get();
  impl_->core = std::make_unique<ServerCore>(impl_->options.tls, [self](tcp::socket socket, asio::ssl::context* tls) {
    return with_stream(tls, std::move(socket),
                       [self](auto stream) { return self->serve(std::move(stream)); });
  });
}

LoopbackWebSocketServer::~LoopbackWebSocketServer() { impl_->core.reset(); }

std::uint16_t LoopbackWebSocketServer::port() const { return impl_->core->port(); }

std::string LoopbackWebSocketServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RecordedRequest> LoopbackWebSocketServer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

std::vector<WsFrame> LoopbackWebSocketServer::received() const {
  // Returns a copy taken under the lock. A frame is stored before its reply is sent, so a client
  // that has the reply finds the frame here.
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace node_test
