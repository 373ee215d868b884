/*
 * Forwards loopback connections to an upstream port, slowing the bytes from client to server and
 * passing the answers back unpaced. The server core hands each accepted socket to serve, which
 * connects upstream and runs two copy loops, one per direction, over the same pair of sockets.
 * When one direction ends, it closes the sending side of its target, so the end of the data is
 * passed on while the other direction can continue.
 */
#include "fakes/throttle_proxy.hpp"

#include "fakes/loopback_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace node_test {

using namespace loopback;

namespace {

// Copies `from` to `to` until either side ends; with a `rate`, that many bytes a second in pieces of
// a fiftieth of it.
asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::size_t rate) {
  // A rate of 100000 gives pieces of up to 2000 bytes; below 50 the division yields 0, so the size
  // is raised to 1.
  std::vector<char> buffer(rate == 0 ? 64 * 1024 : std::max<std::size_t>(rate / 50, 1));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kUseTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kUseTuple);
    (void)w;
    if (wec) break;
    if (rate == 0) continue;
    // Advances from the previous deadline, not from now, so time spent copying is not added to the
    // pause. At 100000 bytes a second, 2000 bytes move it by 20 ms.
    next += std::chrono::microseconds(n * 1'000'000 / rate);
    asio::steady_timer timer(co_await asio::this_coro::executor, next);
    (void)co_await timer.async_wait(kUseTuple);
  }
  beast::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ThrottleProxy::Impl {
  std::uint16_t upstream = 0;
  std::size_t rate = 0;
  std::unique_ptr<ServerCore> core;

  asio::awaitable<void> serve(tcp::socket socket) {
    // Shared because both copy loops use both sockets, and the detached one may outlive this
    // coroutine.
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    auto server = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), upstream);
    if (auto [ec] = co_await server->async_connect(target, kUseTuple); ec) co_return;
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pipe(server, client, 0), asio::detached);
    co_await pipe(client, server, rate);
  }
};

ThrottleProxy::ThrottleProxy(std::uint16_t upstream_port, std::size_t bytes_per_second)
    : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream_port;
  impl_->rate = bytes_per_second;
  Impl* self = impl_.get();
  impl_->core = std::make_unique<ServerCore>(std::nullopt, [self](tcp::socket socket, asio::ssl::context*) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
    return self->serve(std::move(socket));
  });
}

// Destroys the core, and the handler that points to Impl, while Impl is still whole.
ThrottleProxy::~ThrottleProxy() { impl_->core.reset(); }

std::uint16_t ThrottleProxy::port() const { return impl_->core->port(); }

std::string ThrottleProxy::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::uint16_t port_of(std::string_view url) {
  const auto host = url.find("127.0.0.1:");
  if (host == std::string_view::npos) return 0;
  std::string_view rest = url.substr(host + 10);
  rest = rest.substr(0, rest.find('/'));
  return static_cast<std::uint16_t>(std::stoul(std::string(rest)));
}

}  // namespace node_test
