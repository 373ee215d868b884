/*
 * Takes a TCP stream to the point where a protocol client can start: connect_tcp resolves the name
 * and tries its addresses, then, for TLS endpoints, tls_handshake runs over the connected stream.
 * Both take the deadline as a point in time, so one value passed to each bounds the steps
 * together. The stream's own expiry covers connecting and the handshake, while resolving and
 * waiting for writability have no expiry and race a timer instead.
 */
#include "platform/net/net_detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace node_lib::platform::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
// Operations finish with a tuple that starts with the error code instead of throwing, so failures
// are handled as values below.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A socket that is close-on-exec from its first moment (asio opens its sockets without it): the web
// engine and other libraries start processes of their own without closing what they inherit, and a
// relay connection inherited so stays open after the node has closed it.
beast::error_code open_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol) {
  // The flag goes in with the creating call: set afterwards, it would leave a gap in which another
  // thread could fork and exec.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  beast::error_code ec;
  socket.assign(protocol, fd, ec);
  // The socket owns the descriptor only once assign succeeds; until then closing it is up to this
  // function.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> client_tls_context(const TlsRoots& roots) {
  auto make = [](std::string_view pem) -> Result<std::shared_ptr<asio::ssl::context>> {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return make_error("cannot load TLS root certificates: " + ec.message());
    // Without this a client handshake goes through even when the certificate chain does not
    // verify. The host name is checked separately, per stream, in handshake().
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return make_error("cannot set up TLS: " + ec.message());
    return ctx;
  };
  // Given roots are parsed anew on each call, so their contexts are never shared.
  if (!roots.is_builtin()) return make(roots.pem());
  // Parsing the built-in list takes milliseconds; every client shares one context.
  static const Result<std::shared_ptr<asio::ssl::context>> builtin = make(roots.pem());
  // The static is set up once, even with concurrent first calls, and a failure is kept as well.
  // Copies of the result point to one context, so changing it would affect every client using it.
  return builtin;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, the byte 0xC3 would be -61 and fail the test for being below 32.
    // Carriage return (13) and line feed (10) are refused, so a value cannot end its header line
    // early.
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // The emptiness test is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || kSpecials.find(ch) != std::string_view::npos;
  });
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  // None means no limit, so the other deadline decides; with both absent the result is none.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void set_expiry(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    // An expiry stays set across operations, so an earlier one has to be cleared explicitly.
    stream.expires_never();
  }
}

asio::awaitable<boost::system::error_code> wait_writable(beast::tcp_stream& stream,
                                                        std::optional<Clock::time_point> deadline) {
  auto& socket = stream.socket();
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kUseTuple);
    co_return ec;
  }
  asio::steady_timer timer(socket.get_executor(), *deadline);
  auto raced = co_await (socket.async_wait(asio::ip::tcp::socket::wait_write, kUseTuple) ||
                         timer.async_wait(kUseTuple));
  // Tuple results never throw, so whichever finishes first wins, even with an error: index 1 is
  // the timer, index 0 the socket wait with its own error code.
  if (raced.index() == 1) co_return beast::error::timeout;
  co_return std::get<0>(std::get<0>(raced));
}

// The coroutine keeps references to the stream and endpoint, so both must outlive it.
asio::awaitable<Status> connect_tcp(beast::tcp_stream& stream, const Endpoint& endpoint,
                                    std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  const std::string port = std::to_string(endpoint.port);
  asio::ip::tcp::resolver::results_type results;
  beast::error_code ec;
  if (deadline) {
    asio::steady_timer timer(ex, *deadline);
    auto raced = co_await (resolver.async_resolve(endpoint.host, port, kUseTuple) ||
                           timer.async_wait(kUseTuple));
    if (raced.index() == 1) {
      co_return make_error("connecting to " + endpoint.origin() + " timed out");
    }
    std::tie(ec, results) = std::get<0>(std::move(raced));
  } else {
    std::tie(ec, results) = co_await resolver.async_resolve(endpoint.host, port, kUseTuple);
  }
  if (ec) {
    co_return make_error("cannot resolve " + endpoint.origin() + ": " + ec.message());
  }
  // Set once for the whole loop: all addresses share the time left after resolving.
  set_expiry(stream, deadline);
  // Each address in turn, as asio's range connect does, on a socket of our own opening.
  beast::error_code cec = asio::error::host_not_found;
  for (const auto& entry : results) {
    // Drops the socket of a failed attempt, as assign refuses a socket that is already open.
    stream.close();
    if ((cec = open_close_on_exec(stream.socket(), entry.endpoint().protocol()))) continue;
    std::tie(cec) = co_await stream.async_connect(entry.endpoint(), kUseTuple);
    // A refused address leads to the next one, but a timeout or cancellation ends the loop, since
    // the deadline has passed for the others too. When every address fails, the last error is
    // reported.
    if (!cec || cec == beast::error::timeout || cec == asio::error::operation_aborted) break;
  }
  if (cec == beast::error::timeout) {
    co_return make_error("connecting to " + endpoint.origin() + " timed out");
  }
  if (cec) co_return make_error("cannot connect to " + endpoint.origin() + ": " + cec.message());
  // Relay frames are small and answered at once: without this, Nagle's wait for the peer's delayed
  // acknowledgement holds each second frame in a row for up to 40 ms.
  boost::system::error_code ignored;
  // A failure here costs only speed, so the connection is kept.
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return Status{};
}

namespace {

template <class NextLayer>
asio::awaitable<Status> handshake(beast::ssl_stream<NextLayer>& stream, const Endpoint& endpoint,
                                  std::optional<Clock::time_point> deadline) {
  // SNI carries host names only, never addresses.
  beast::error_code ec;
  asio::ip::make_address(endpoint.host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) {
    co_return make_error("TLS setup for " + endpoint.origin() + " failed");
  }
  // Must precede the handshake: the chain check alone would accept a certificate issued by a
  // trusted root for some other host.
  stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  set_expiry(beast::get_lowest_layer(stream), deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec == beast::error::timeout) {
    co_return make_error("TLS handshake with " + endpoint.origin() + " timed out");
  }
  if (hec) {
    co_return make_error("TLS handshake with " + endpoint.origin() + " failed: " + hec.message());
  }
  co_return Status{};
}

}  // namespace

// These overloads keep the template private to this source file, with one for each stream type the
// clients use.
asio::awaitable<Status> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Endpoint& endpoint,
                                      std::optional<Clock::time_point> deadline) {
  co_return co_await handshake(stream, endpoint, deadline);
}

asio::awaitable<Status> tls_handshake(beast::ssl_stream<WsTcpStream>& stream, const Endpoint& endpoint,
                                      std::optional<Clock::time_point> deadline) {
  co_return co_await handshake(stream, endpoint, deadline);
}

}  // namespace node_lib::platform::detail
