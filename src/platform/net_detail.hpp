// Shared pieces of the HTTP and WebSocket clients: URL splitting, TLS contexts, connecting with a
// deadline. Private to platform/: only the client implementations include this header.
#pragma once

#include "platform/tls_roots.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

#include "support/executor.hpp"
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::platform::detail {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  url::Url url;             // the parsed URL this endpoint was derived from
  bool tls = false;
  std::string scheme;       // lower case, as parsed
  std::string host;         // for resolving and certificate checks (no IPv6 brackets)
  std::string host_header;  // host[:port] as the URL writes it
  std::uint16_t port = 0;
  std::string target;       // path and query

  // "https://host:port": the part of a URL that error texts may show.
  std::string origin() const;
  bool same_origin(const Endpoint& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Parses a URL whose scheme is one of the two given (http/https or ws/wss) with the one URL parser;
// relative to `base` when one is given (a redirect's Location).
Result<Endpoint> parse_endpoint(std::string_view text, std::string_view plain_scheme,
                                std::string_view tls_scheme, const url::Url* base = nullptr);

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

// Sets SNI and host name verification and runs the client handshake, giving up at the deadline.
async::Awaitable<Status> tls_handshake(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const Endpoint& endpoint,
    std::optional<Clock::time_point> deadline);

// Sets the stream's expiry to the deadline, or none.
void set_expiry(boost::beast::tcp_stream& stream, std::optional<Clock::time_point> deadline);

}  // namespace node_lib::platform::detail
