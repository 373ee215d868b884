/*
 * Runs the WebSocket client against loopback servers and checks messages, refusals, TLS, closing,
 * aborting and timeouts. Each test configures a server, then runs a coroutine to its end through
 * run_async(), which yields an empty result if the coroutine did not finish. talk() holds the
 * exchange shared by the plain message tests and returns a Transcript; the tests that need their
 * own timing or the raw connect result write their own coroutine. A connection splits into a
 * reader and a writer, which lets one side act while the other waits.
 */
#include "platform/net/websocket.hpp"

#include "fakes/loopback_http_server.hpp"
#include "fakes/loopback_websocket_server.hpp"
#include "testing/async_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node_test::LoopbackWebSocketServer;
using node_test::WsFrame;
using node_test::run_async;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = WebSocketMessage::Kind;

constexpr const char* kToken = "ws-SECRET-token";

node_test::WsServerOptions server_options(std::optional<std::string> bearer,
                                          std::optional<node_test::TlsIdentity> tls = std::nullopt) {
  node_test::WsServerOptions options;
  options.required_bearer = std::move(bearer);
  options.tls = std::move(tls);
  return options;
}

node_test::WsServerOptions replying(node_test::WsHandler handler) {
  node_test::WsServerOptions options;
  options.on_message = std::move(handler);
  return options;
}

// An empty error means that no step failed. peer_closed is set only when a read succeeds and
// yields no message, so a failed read never counts as a close.
struct Transcript {
  std::vector<WebSocketMessage> received;
  bool peer_closed = false;
  std::string error;
};

// Connects, sends one text and one binary message, reads `expected` messages, then closes.
Transcript talk(std::string url, WebSocketOptions options, std::size_t expected) {
  // Captures by reference, which works because talk() stays in run_async() until the result is
  // there, keeping url and options alive.
  auto task = [&]() -> asio::awaitable<Transcript> {
    Transcript out;
    auto connected = co_await connect_websocket(url, options);
    if (!connected.ok()) {
      out.error = connected.error.message();
      co_return out;
    }
    auto& [reader, writer] = *connected.connection;
    // A failed send is recorded but does not end the exchange, so a later failure replaces its
    // text.
    if (auto st = co_await writer.send_text(R"({"type":"auth"})"); !st) out.error = st.error().message();
    // The explicit length of 6 keeps the NUL and the 0xff byte; built from the bare literal, the
    // string would end after "ASR1".
    if (auto st = co_await writer.send_binary(std::string("ASR1\0\xff", 6)); !st) out.error = st.error().message();
    while (out.received.size() < expected) {
      auto message = co_await reader.read();
      if (!message) {
        out.error = message.error().message();
        co_return out;
      }
      // A read has three outcomes: an error, a success with an empty optional when the peer has
      // closed, or a message.
      if (!*message) {
        out.peer_closed = true;
        co_return out;
      }
      out.received.push_back(std::move(**message));
    }
    if (auto st = co_await writer.close(); !st) out.error = st.error().message();
    // After our close, one more read has to report the end of the stream, which shows that the
    // closing handshake completed.
    auto last = co_await reader.read();
    out.peer_closed = last && !*last;
    co_return out;
  };
  auto result = run_async(task());
  return result ? std::move(*result) : Transcript{{}, false, "did not finish"};
}

TEST(WebSocket, TextAndBinaryBothWaysWithBearerToken) {
  auto options_with_greeting = server_options(kToken);
  options_with_greeting.on_connect.push_back(WsFrame{false, "hello", false});
  LoopbackWebSocketServer server(options_with_greeting);
  WebSocketOptions options;
  options.bearer_token = kToken;
  // Three messages are expected: the greeting sent on connect, then the echoes of the text and the
  // binary message.
  Transcript t = talk(server.url("/agent"), options, 3);
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(t.received.size(), 3u);
  EXPECT_EQ(t.received[0].kind, Kind::text);
  EXPECT_EQ(t.received[0].data, "hello");
  EXPECT_EQ(t.received[1].kind, Kind::text);
  EXPECT_EQ(t.received[1].data, R"({"type":"auth"})");
  EXPECT_EQ(t.received[2].kind, Kind::binary);
  EXPECT_EQ(t.received[2].data, std::string("ASR1\0\xff", 6));
  EXPECT_TRUE(t.peer_closed);

  auto frames = server.received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].binary);
  EXPECT_TRUE(frames[1].binary);
  ASSERT_EQ(server.upgrades().size(), 1u);
  EXPECT_EQ(server.upgrades()[0].target, "/agent");
  EXPECT_EQ(server.upgrades()[0].header("Authorization"), std::string("Bearer ") + kToken);
}

TEST(WebSocket, RefusedUpgradeReportsTheStatusWithoutTheToken) {
  struct Case {
    std::optional<unsigned> reject;
    unsigned status;
  };
  // With no forced status, the server refuses by itself because the tokens differ, giving 401; the
  // second case forces 403.
  for (const Case& c : {Case{std::nullopt, 401}, Case{403, 403}}) {
    auto refusing = server_options("the right one");
    refusing.reject_status = c.reject;
    LoopbackWebSocketServer server(refusing);
    auto task = [&]() -> asio::awaitable<WebSocketConnectResult> {
      WebSocketOptions options;
      options.bearer_token = kToken;
      co_return co_await connect_websocket(server.url("/agent"), options);
    };
    auto result = run_async(task());
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->rejected_status, c.status);
    EXPECT_THAT(result->error.message(), HasSubstr(http_status_text(c.status)));
    // Looks through the whole error chain, so a token carried by an underlying cause would be
    // found too.
    EXPECT_THAT(result->error.chain(), Not(HasSubstr("SECRET")));
  }
}

TEST(WebSocket, SecureSessionUnderTheGivenRoots) {
  const auto ca = node_test::make_test_ca();
  LoopbackWebSocketServer server(server_options(kToken, ca.server));
  WebSocketOptions options;
  options.bearer_token = kToken;
  options.roots = TlsRoots::from_pem(ca.root_pem);
  // No greeting is configured here, so the two messages are the echoes and the binary one is at
  // index 1.
  Transcript t = talk(server.url("/agent"), options, 2);
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(t.received.size(), 2u);
  EXPECT_EQ(t.received[1].kind, Kind::binary);

  // Default roots do not include the test CA, so the same server now fails verification and talk()
  // returns the connect error.
  options.roots = TlsRoots();
  t = talk(server.url("/agent"), options, 2);
  EXPECT_THAT(t.error, HasSubstr("certificate verify failed"));
}

TEST(WebSocket, ServerCloseEndsTheReadingSide) {
  LoopbackWebSocketServer server(replying([](const WsFrame&) {
    return std::vector<WsFrame>{WsFrame{false, "bye", false}, WsFrame{false, "", true}};
  }));
  // Asks for five messages although one will come, so the loop must leave through the peer-closed
  // branch and not by reaching the count.
  Transcript t = talk(server.url("/agent"), {}, 5);
  EXPECT_EQ(t.error, "");
  ASSERT_EQ(t.received.size(), 1u);
  EXPECT_EQ(t.received[0].data, "bye");
  EXPECT_TRUE(t.peer_closed);
}

TEST(WebSocket, AbortEndsAPendingRead) {
  LoopbackWebSocketServer server(replying([](const WsFrame&) { return std::vector<WsFrame>{}; }));
  auto task = [&]() -> asio::awaitable<std::string> {
    WebSocketOptions options;
    auto connected = co_await connect_websocket(server.url("/agent"), options);
    if (!connected.ok()) co_return "connect: " + connected.error.message();
    auto& [reader, writer] = *connected.connection;
    // The server never replies, so the read is still pending when the timer fires after 50 ms. The
    // timer is a local of the coroutine and therefore stays alive across the read.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    timer.async_wait([&writer](boost::system::error_code) { writer.abort(); });
    auto message = co_await reader.read();
    co_return message ? std::string("no error") : message.error().message();
  };
  auto error = run_async(task(), 5s);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("aborted"));
}

TEST(WebSocket, CloseWhileTheReaderWaits) {
  LoopbackWebSocketServer server(replying([](const WsFrame&) { return std::vector<WsFrame>{}; }));
  auto task = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    WebSocketOptions options;
    auto connected = co_await connect_websocket(server.url("/agent"), options);
    if (!connected.ok()) co_return "connect: " + connected.error.message();
    auto& [reader, writer] = *connected.connection;
    auto read_side = [&reader]() -> asio::awaitable<std::string> {
      auto message = co_await reader.read();
      if (!message) co_return message.error().message();
      co_return *message ? "message" : "closed";
    };
    auto write_side = [&writer]() -> asio::awaitable<std::string> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      // as_tuple hands the timer's error back as a value instead of throwing it into the
      // coroutine.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto st = co_await writer.close();
      co_return st ? "" : st.error().message();
    };
    auto reading = read_side();
    auto closing = write_side();
    // Neither coroutine starts until it is awaited, and && runs both together and waits for both.
    // Awaiting them one after the other would hang: the read ends only through the close, which
    // would not have begun.
    auto [read_result, close_result] = co_await (std::move(reading) && std::move(closing));
    co_return read_result + "/" + close_result;
  };
  auto outcome = run_async(task(), 5s);
  ASSERT_TRUE(outcome);
  // The read side gives "closed", and the empty part after the slash means that close() reported
  // no error.
  EXPECT_EQ(*outcome, "closed/");
}

TEST(WebSocket, HandshakeTimeoutBoundsASilentServer) {
  node_test::LoopbackHttpServer silent;
  silent.on("/agent", [](const node_test::RecordedRequest&) { return node_test::ServerReply::silence(); });
  auto task = [&]() -> asio::awaitable<WebSocketConnectResult> {
    WebSocketOptions options;
    // Far shorter than the 5 s given to run_async(), so the client's own limit has to end the
    // wait; otherwise the result would be empty.
    options.handshake_timeout = 300ms;
    co_return co_await connect_websocket("ws://127.0.0.1:" + std::to_string(silent.port()) + "/agent", options);
  };
  auto result = run_async(task(), 5s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_THAT(result->error.message(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace node_lib::platform
