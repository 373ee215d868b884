// What every loopback server is built on: an acceptor on 127.0.0.1, port 0, running one session
// coroutine per connection on a thread of its own, over plain TCP or TLS.
//
// Asio, Beast and OpenSSL appear here: include this only from the servers' own .cpp files, never from a
// header a test includes.
#pragma once

#include "fakes/recorded_request.hpp"
#include "fakes/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace node_test::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Accepts on 127.0.0.1:0 and runs one session coroutine per connection on a thread of its own. A
// session gets the TLS context (or null) from here, never through its owner, whose pointer to this
// core is not yet set while the thread starts and already cleared while it stops. Destroying the core
// stops the thread and drops every connection, also silent ones.
class ServerCore {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket, asio::ssl::context*)>;

  ServerCore(const std::optional<TlsIdentity>& tls, Session session);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  std::uint16_t port() const { return port_; }
  asio::ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }

 private:
  asio::awaitable<void> accept_loop();

  Session session_;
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
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    auto serving = body(std::move(stream));
    co_await std::move(serving);
  } else {
    auto serving = body(beast::tcp_stream(std::move(socket)));
    co_await std::move(serving);
  }
}

// A core whose sessions run `serve(stream)` of `self` over TCP or TLS.
template <typename Server>
std::unique_ptr<ServerCore> serve_with(const std::optional<TlsIdentity>& tls, Server* self) {
  return std::make_unique<ServerCore>(tls, [self](tcp::socket socket, asio::ssl::context* context) {
    return with_stream(context, std::move(socket), [self](auto stream) { return self->serve(std::move(stream)); });
  });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// The status a WebSocket upgrade is refused with, 0 to accept it: `forced` when set, 401 when a
// required bearer token is missing or another, 400 when the request is no upgrade.
template <typename Body>
unsigned upgrade_refusal(const beast::http::request<Body>& req, const RecordedRequest& rec,
                         std::optional<unsigned> forced, const std::optional<std::string>& bearer) {
  if (forced) return *forced;
  if (bearer && rec.header("Authorization") != "Bearer " + *bearer) return 401;
  if (!beast::websocket::is_upgrade(req)) return 400;
  return 0;
}

// Answers a WebSocket upgrade with `status` instead of switching protocols, then gives up the
// connection.
template <typename Stream>
asio::awaitable<void> refuse_upgrade(Stream& stream, unsigned status) {
  beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(status), 11};
  res.body() = "refused";
  res.keep_alive(false);
  res.prepare_payload();
  co_await beast::http::async_write(stream, res, kUseTuple);
}

template <typename Fields>
void record_head(RecordedRequest& rec, const beast::http::request_header<Fields>& head) {
  rec.method = std::string(head.method_string());
  rec.target = std::string(head.target());
  rec.path = rec.target.substr(0, rec.target.find('?'));
  for (const auto& f : head) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace node_test::loopback
