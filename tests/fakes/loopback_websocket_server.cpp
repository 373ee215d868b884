/*
 * Accepts WebSocket connections for a test, answers them from the given options and records what
 * arrives. Each connection runs through Impl::serve: read the HTTP upgrade, record it, refuse or
 * accept it, send the on_connect frames, then answer messages until a read fails or a send ends
 * the connection. The connection coroutines and the test's accessors share the two record lists,
 * which the mutex guards.
 */
#include "fakes/loopback_websocket_server.hpp"

#include "fakes/loopback_core.hpp"
#include "fakes/ws_tls_teardown.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>

namespace node_test {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace loopback;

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
    if (auto [ec, n] = co_await http::async_read(stream, buffer, req, kUseTuple); ec) co_return;
    RecordedRequest rec;
    record_head(rec, req);
    {
      std::lock_guard lock(mutex);
      // Recorded before the refusal check, so refused upgrades are listed too. A request that
      // fails to parse is not.
      upgrades.push_back(rec);
    }
    const unsigned refuse = upgrade_refusal(req, rec, options.reject_status, options.required_bearer);
    if (refuse != 0) {
      co_await refuse_upgrade(stream, refuse);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The request was already read off the stream, so the handshake takes it as an argument
    // instead of reading one.
    if (auto [ec] = co_await ws.async_accept(req, kUseTuple); ec) co_return;
    // False means the connection is over, after a close frame or a failed write. With replies {A,
    // close, B}, A is sent and B never is.
    auto send = [&ws](const WsFrame& f) -> asio::awaitable<bool> {
      if (f.close) {
        co_await ws.async_close(websocket::close_code::normal, kUseTuple);
        co_return false;
      }
      ws.binary(f.binary);
      auto [ec, n] = co_await ws.async_write(asio::buffer(f.data), kUseTuple);
      co_return !ec;
    };
    for (const auto& f : options.on_connect) {
      const bool sent = co_await send(f);
      if (!sent) co_return;
    }
    for (;;) {
      beast::flat_buffer message;
      if (auto [ec, n] = co_await ws.async_read(message, kUseTuple); ec) co_return;
      WsFrame frame{!ws.got_text(), beast::buffers_to_string(message.data()), false};
      {
        std::lock_guard lock(mutex);
        received.push_back(frame);
      }
      // The lock is released by now, so a handler may call received() and finds this frame in it.
      // An empty reply list sends nothing and the loop reads on.
      std::vector<WsFrame> replies = options.on_message ? options.on_message(frame) : std::vector{frame};
      for (const auto& r : replies) {
        const bool sent = co_await send(r);
        if (!sent) co_return;
      }
    }
  }
};

LoopbackWebSocketServer::LoopbackWebSocketServer(WsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Options must be in place first, because serve reads them.
  impl_->core = serve_with(impl_->options.tls, impl_.get());
}

// The core stops while the options, mutex and lists its coroutines use still exist.
LoopbackWebSocketServer::~LoopbackWebSocketServer() { impl_->core.reset(); }

std::uint16_t LoopbackWebSocketServer::port() const { return impl_->core->port(); }

std::string LoopbackWebSocketServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RecordedRequest> LoopbackWebSocketServer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  // The copy is made before the lock is released.
  return impl_->upgrades;
}

std::vector<WsFrame> LoopbackWebSocketServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace node_test
