// Shared pieces of the HTTP and WebSocket clients: URL splitting, TLS contexts, connecting with a
// deadline. Private to platform/: only the client implementations include this header.
#pragma once

#include "platform/net/endpoint.hpp"
#include "platform/net/tls_roots.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

#include "support/executor.hpp"
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::platform::detail {

using Clock = std::chrono::steady_clock;


// A client context that verifies peers against the given roots (the built-in context is shared).
Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context(const TlsRoots& roots);

// True when value may be sent as an HTTP header value (no control bytes except tab).
bool valid_header_value(std::string_view value);
// True when name is a valid HTTP header name (an RFC 9110 token).
bool valid_header_name(std::string_view name);

// The earlier of two optional deadlines.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b);

// Resolves and connects, giving up at the deadline. The stream's expiry is left at the deadline.
async::Awaitable<Status> connect_tcp(boost::beast::tcp_stream& stream, const Endpoint& endpoint,
                                           std::optional<Clock::time_point> deadline);

// The WebSocket client's TCP layer: a beast::tcp_stream whose teardown (the end of every closing
// handshake, also of the one Beast starts when the peer breaks the protocol) waits at most
// `teardown_limit` for the peer to end the connection. Beast's own teardown of a plain or TLS stream
// would wait for that forever.
class WsTcpStream : public boost::beast::tcp_stream {
 public:
  using boost::beast::tcp_stream::tcp_stream;
  std::chrono::milliseconds teardown_limit{std::chrono::seconds(30)};
};

// Sets SNI and host name verification and runs the client handshake, giving up at the deadline.
async::Awaitable<Status> tls_handshake(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const Endpoint& endpoint,
    std::optional<Clock::time_point> deadline);
async::Awaitable<Status> tls_handshake(boost::beast::ssl_stream<WsTcpStream>& stream,
                                             const Endpoint& endpoint,
                                             std::optional<Clock::time_point> deadline);

namespace teardown {

// Closes the sending side, then reads until the peer ends the connection or the limit passes.
struct Plain {
  WsTcpStream& stream;
  std::unique_ptr<char[]> sink = std::make_unique<char[]>(kSink);
  bool started = false;
  static constexpr std::size_t kSink = 4096;

  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      stream.expires_after(stream.teardown_limit);
      boost::beast::error_code ignored;
      stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
    } else if (ec) {
      // End of stream, the limit or a failure: the connection is over in every case.
      self.complete({});
      return;
    }
    stream.async_read_some(boost::asio::buffer(sink.get(), kSink), std::move(self));
  }
};

// The TLS shutdown (close_notify both ways), bounded by the limit.
struct Tls {
  boost::beast::ssl_stream<WsTcpStream>& stream;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::beast::error_code = {}) {
    if (started) {
      self.complete({});
      return;
    }
    started = true;
    auto& tcp = boost::beast::get_lowest_layer(stream);
    tcp.expires_after(tcp.teardown_limit);
    stream.async_shutdown(std::move(self));
  }
};

}  // namespace teardown

// Found by Beast's websocket stream through argument-dependent lookup, in place of its own teardown.
template <class Handler>
void async_teardown(boost::beast::role_type, WsTcpStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(teardown::Plain{stream},
                                                                        handler, stream);
}
template <class Handler>
void async_teardown(boost::beast::role_type, boost::beast::ssl_stream<WsTcpStream>& stream,
                    Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(teardown::Tls{stream}, handler,
                                                                        stream);
}

// Sets the stream's expiry to the deadline, or none.
void set_expiry(boost::beast::tcp_stream& stream, std::optional<Clock::time_point> deadline);

// Waits until the stream's socket can take more bytes to send (what a non-blocking send of our own
// needs, which the stream's expiry does not cover), giving up at the deadline with
// boost::beast::error::timeout. None: no limit.
async::Awaitable<boost::system::error_code> wait_writable(boost::beast::tcp_stream& stream,
                                                          std::optional<Clock::time_point> deadline);

}  // namespace node_lib::platform::detail
