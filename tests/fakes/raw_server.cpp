/*
 * Answers loopback connections from a scripted reply, over plain TCP or TLS. An accept loop starts
 * one coroutine per connection, which reads the request head and a declared body, records the
 * head, copies the script and writes its pieces. It then either holds the connection and stores
 * what arrives, or closes its sending side and drains. The coroutines run on one background
 * thread; the script and the records are shared with the test's threads under a mutex. The frame
 * helpers at the end build WebSocket bytes for such scripts.
 */
#include "fakes/raw_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/websocket/detail/hybi13.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

namespace node_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a peer that goes away
// ends its coroutine with a plain co_return.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Request heads larger than this are not ours to take apart; the connection is dropped.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// A declared length above this 1 MiB skips the body read; the script is still played.
constexpr std::size_t kMaxRequestBody = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast is needed because std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a request head (name matched case-insensitively), or nothing.
std::optional<std::string> head_field(std::string_view head, std::string_view name) {
  // The colon is part of the match, so a longer name with the same beginning does not count.
  const std::string wanted = lower(name) + ":";
  // Starting at the first CRLF skips the request line, so it cannot be mistaken for a header.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string_view value = line.substr(wanted.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    // The CRLF that ends this line is also the one before the next, hence the step of two at the
    // top.
    at = end;
  }
  return std::nullopt;
}

std::string websocket_accept(std::string_view key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

// Suspends the calling coroutine without blocking the thread, so other connections go on
// meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

}  // namespace

struct RawServer::Impl {
  // Guards reply, requests and after_writes. The port and the TLS context are set before the
  // thread starts and not changed afterwards, so they are read without it.
  mutable std::mutex mutex;
  RawReply reply;
  std::vector<std::string> requests;
  std::string after_writes;
  asio::io_context ioc;
  // Declared after ioc because it is constructed from it and must be destroyed before it.
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  std::optional<asio::ssl::context> tls;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      // An accept error ends the loop for good; connections already running are not affected.
      if (ec) co_return;
      // Scripted pieces go out as written, not held back for the peer's acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Detached, so that a slow or held connection does not keep the next one from being
      // accepted.
      asio::co_spawn(ioc, tls ? serve_tls(std::move(socket)) : serve_plain(std::move(socket)), asio::detached);
    }
  }

  // serve takes the stream to talk through and the TCP socket beneath it; without TLS they are the
  // same object. The socket lives in this coroutine's frame, so the references last as long as
  // serve runs.
  asio::awaitable<void> serve_plain(tcp::socket socket) {
    co_await serve(socket, socket);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // A failed handshake drops the connection before any request is recorded.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;
    co_await serve(stream, stream.next_layer());
  }

  // Takes what arrives until the peer closes, an error, or `limit` passes; keeps it when `keep` is set.
  template <typename Stream>
  asio::awaitable<void> drain(Stream& stream, tcp::socket& socket, std::chrono::milliseconds limit, bool keep) {
    asio::steady_timer timer(socket.get_executor(), limit);
    // Cancelling the socket makes the pending read below fail, which ends the loop. The limit
    // covers the whole drain, not a single read, and it works under TLS too because the cancel
    // goes to the TCP socket.
    timer.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
      }
    });
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
      if (keep) {
        std::lock_guard lock(mutex);
        after_writes.append(sink, n);
      }
    }
    timer.cancel();
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket) {
    std::string data;
    auto [ec, head_end] = co_await asio::async_read_until(
        stream, asio::dynamic_buffer(data, kMaxRequestHead), "\r\n\r\n", kUseTuple);
    // A head that outgrows the buffer limit without a blank line ends here too.
    if (ec) co_return;
    const std::string head = data.substr(0, head_end);
    // The read may run past the blank line; these are the first body bytes and count towards the
    // length. With 120 bytes read, a head of 100 and a Content-Length of 50, rest holds 20 and 30
    // more are read.
    std::string rest = data.substr(head_end);
    RawReply script;
    {
      // The script is copied once the head is in, so a later set_reply does not alter this answer
      // halfway. The block releases the lock before the next co_await.
      std::lock_guard lock(mutex);
      requests.push_back(head);
      script = reply;
    }
    // Reads a declared request body, so that closing never resets a connection with unread data.
    if (auto length = head_field(head, "Content-Length")) {
      std::size_t want = 0;
      auto [ptr, lec] = std::from_chars(length->data(), length->data() + length->size(), want);
      // A value that does not start with a digit or overflows fails to parse, and the body is then
      // not waited for.
      if (lec == std::errc() && want <= kMaxRequestBody && want > rest.size()) {
        std::string body(want - rest.size(), '\0');
        auto [bec, got] = co_await asio::async_read(stream, asio::buffer(body), kUseTuple);
        (void)got;
        if (bec) co_return;
      }
    }
    if (script.websocket_upgrade) {
      const std::string key = head_field(head, "Sec-WebSocket-Key").value_or("");
      const std::string upgrade =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
      if (auto [wec, w] = co_await asio::async_write(stream, asio::buffer(upgrade), kUseTuple); wec) co_return;
    }
    bool first = true;
    for (const std::string& piece : script.writes) {
      // Pauses fall between pieces: three pieces with a gap of 50 ms wait twice, 100 ms in total.
      if (!first && script.gap.count() > 0) co_await sleep_for(script.gap);
      first = false;
      if (auto [wec, w] = co_await asio::async_write(stream, asio::buffer(piece), kUseTuple); wec) co_return;
    }
    if (script.hold_open) {
      co_await drain(stream, socket, std::chrono::hours(1), true);
      // Returning would destroy the socket and close the connection, so the coroutine sleeps on to
      // keep it open.
      if (script.deaf) co_await sleep_for(std::chrono::hours(1));
      co_return;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read everything before the socket goes.
    co_await drain(stream, socket, std::chrono::seconds(5), false);
  }
};

RawServer::RawServer(RawReply reply, std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  impl_->reply = std::move(reply);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // The raw pointer stays valid because the destructor joins the thread before impl_ is released.
  Impl* self = impl_.get();
  impl_->thread = std::thread([self] { self->ioc.run(); });
}

RawServer::~RawServer() {
  // Stopping comes first: run() would otherwise wait for the acceptor and the hour-long timers,
  // and join would block with it.
  impl_->ioc.stop();
  impl_->thread.join();
}

void RawServer::set_reply(RawReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply = std::move(reply);
}

std::uint16_t RawServer::port() const { return impl_->port; }

std::string RawServer::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::string RawServer::received_after_writes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->after_writes;
}

// Picks the shortest length form, big-endian: 125 is the single byte 0x7D, 300 becomes 126 then 01
// 2C, and 70000 becomes 127 then 00 00 00 00 00 01 11 70. The length is not checked against any
// payload.
std::string ws_frame_header(std::uint8_t first_byte, std::uint64_t declared_length, bool mask) {
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  if (declared_length < 126) {
    out.push_back(static_cast<char>(mask_bit | declared_length));
  } else if (declared_length <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(declared_length >> 8));
    out.push_back(static_cast<char>(declared_length & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((declared_length >> shift) & 0xff));
  }
  if (mask) out.append(4, '\0');  // a zero mask leaves the payload as written
  return out;
}

std::string ws_frame(WsOpcode opcode, std::string_view payload, bool fin, bool mask) {
  // FIN is the top bit and the opcode the low ones: a final text frame starts with 0x81, an
  // unfinished one with 0x01.
  const auto first = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  std::string out = ws_frame_header(first, payload.size(), mask);
  out.append(payload);
  return out;
}

}  // namespace node_test
