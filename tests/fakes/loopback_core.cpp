/*
 * Opens the listening socket, accepts connections and hands each to the session function as a
 * coroutine, all on one thread. The port is known once the constructor returns. Destruction stops
 * the loop and waits for its thread.
 */
#include "fakes/loopback_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace node_test::loopback {

ServerCore::ServerCore(const std::optional<TlsIdentity>& tls, Session session) : session_(std::move(session)) {
  if (tls) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
    tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the context has no work, and the
  // pending accept is what keeps it going between connections.
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

ServerCore::~ServerCore() {
  ioc_.stop();
  thread_.join();
}

asio::awaitable<void> ServerCore::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (ec) co_return;
    // Small frames and replies go out at once, as a production server sends them.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ioc_, session_(std::move(socket), tls()), asio::detached);
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

}  // namespace node_test::loopback
