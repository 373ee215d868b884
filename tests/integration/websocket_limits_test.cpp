// The WebSocket client's limits against real peers on 127.0.0.1: large relay messages are read whole
// up to 64 MiB, a larger one is refused with its size before it is held, a silent peer fails the
// read after the silence limit, and a quiet peer that answers pings keeps the connection.
#include "platform/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_relay.hpp"
#include "fakes/raw_server.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"

namespace node_lib::platform {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;

constexpr std::size_t kMiB = std::size_t{1} << 20;

async::Awaitable<std::optional<WebSocketConnection>> open(std::string url, WebSocketOptions options) {
  options.bearer_token = "tok";
  auto connecting = connect_websocket(std::move(url), std::move(options));
  WebSocketConnectResult connected = co_await std::move(connecting);
  if (!connected.ok()) {
    ADD_FAILURE() << connected.error.message();
    co_return std::nullopt;
  }
  co_return std::move(connected.connection);
}

// A "job" frame of `size` bytes, most of them its input image.
std::string job_frame(std::size_t size) {
  const std::string head = R"({"type":"job","job_id":"big","request":{"kind":"image","input_image_data":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

TEST(WebSocketLimits, LargeRelayMessagesBelowTheLimitAreReadWhole) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string error;  // empty: read whole
  };
  const std::vector<Case> cases = {
      {"20 MiB", 20 * kMiB, ""},
      {"60 MiB", 60 * kMiB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
    Result<std::optional<WebSocketMessage>> read = make_error("not read");
    const auto body = [&]() -> async::Awaitable<void> {
      auto opening = open(relay.url(), WebSocketOptions{});
      std::optional<WebSocketConnection> connection = co_await std::move(opening);
      if (!connection) co_return;
      EXPECT_TRUE(relay.send_text(job_frame(c.size)));
      auto reading = connection->reader.read();
      read = co_await std::move(reading);
    };
    ASSERT_TRUE(run_async(body(), 60s));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->data.size(), c.size);
      EXPECT_TRUE((*read)->data == job_frame(c.size)) << "the message arrived changed";
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
  }
}

TEST(WebSocketLimits, AFrameThatAnnouncesTooMuchIsRefusedAtItsFirstBytesWithTheAnnouncedSize) {
  node_test::RawReply reply;
  reply.websocket_upgrade = true;
  reply.writes = {node_test::ws_frame_header(0x81, 200'000'000) + "{\"type\""};
  reply.hold_open = true;
  node_test::RawServer server(reply);
  Result<std::optional<WebSocketMessage>> read = make_error("not read");
  const auto body = [&]() -> async::Awaitable<void> {
    auto opening = open(server.url("ws", "/agent"), WebSocketOptions{});
    std::optional<WebSocketConnection> connection = co_await std::move(opening);
    if (!connection) co_return;
    auto reading = connection->reader.read();
    read = co_await std::move(reading);
  };
  ASSERT_TRUE(run_async(body(), 20s));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("a message of 200000000 bytes or more exceeded the locally configured limit"),
            std::string::npos)
      << read.error().message();
}

// Options with a ping after `ping_after` of quiet and the given silence limit.
WebSocketOptions quick_keepalive(std::chrono::milliseconds ping_after, std::chrono::milliseconds silence_limit) {
  WebSocketOptions options;
  options.ping_after = ping_after;
  options.silence_limit = silence_limit;
  return options;
}

TEST(WebSocketLimits, APeerThatNeitherSendsNorAnswersPingsFailsTheReadAfterTheSilenceLimit) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  relay.answer(node_test::UpgradeAnswer::stop_reading);
  Result<std::optional<WebSocketMessage>> read = make_error("not read");
  std::chrono::steady_clock::duration took{};
  const auto body = [&]() -> async::Awaitable<void> {
    auto opening = open(relay.url(), quick_keepalive(200ms, 600ms));
    std::optional<WebSocketConnection> connection = co_await std::move(opening);
    if (!connection) co_return;
    const auto started = std::chrono::steady_clock::now();
    auto reading = connection->reader.read();
    read = co_await std::move(reading);
    took = std::chrono::steady_clock::now() - started;
  };
  ASSERT_TRUE(run_async(body(), 20s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "relay silent for 600 ms");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s);
}

TEST(WebSocketLimits, AQuietPeerThatAnswersPingsKeepsTheConnectionPastTheSilenceLimit) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  Result<std::optional<WebSocketMessage>> read = make_error("not read");
  const auto body = [&]() -> async::Awaitable<void> {
    auto opening = open(relay.url(), quick_keepalive(100ms, 400ms));
    std::optional<WebSocketConnection> connection = co_await std::move(opening);
    if (!connection) co_return;
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    auto reading = connection->reader.read();
    async::TaskHandle<Result<std::optional<WebSocketMessage>>> pending = async::spawn_task(ex, std::move(reading));
    // Each answered ping starts a new quiet spell: five of them outlast the silence limit.
    auto pinged = relay.wait_for_pings(5, 10000ms);
    const Status seen = co_await std::move(pinged);
    EXPECT_TRUE(seen) << (seen ? "" : seen.error().message());
    EXPECT_TRUE(relay.send_text(R"({"type":"late"})"));
    auto joining = pending.join();
    std::optional<Result<Result<std::optional<WebSocketMessage>>>> joined =
        co_await async::with_timeout(10s, std::move(joining));
    EXPECT_TRUE(joined && *joined) << "the read did not end";
    if (joined && *joined) read = std::move(**joined);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->data, R"({"type":"late"})");
}

}  // namespace
}  // namespace node_lib::platform
