// The WebSocket teardown of the loopback servers' TLS stream.
//
// Boost 1.81's ssl_stream declares its async_teardown twice (a friend without the default template
// argument, then the definition with it); clang takes them for two templates and finds Beast's call
// ambiguous. This overload for the servers' one stream type is more specialised than both, so the call
// resolves here. It does what Beast's own does: the TLS shutdown, then the TCP teardown, reporting the
// first error.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <utility>

namespace boost::beast {

namespace fake_teardown {
struct TlsThenTcp {
  ssl_stream<tcp_stream>& stream;
  role_type role;
  int step = 0;
  error_code first{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    switch (step++) {
      case 0:
        self.reset_cancellation_state(asio::enable_total_cancellation());
        stream.async_shutdown(std::move(self));
        return;
      case 1: {
        first = ec;
        using websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(self));
        return;
      }
      default:
        if (!first) first = ec;
        self.complete(first);
    }
  }
};
}  // namespace fake_teardown

template <class Handler>
void async_teardown(role_type role, ssl_stream<tcp_stream>& stream, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(fake_teardown::TlsThenTcp{stream, role}, handler,
                                                 stream);
}

}  // namespace boost::beast
