// The WebSocket client's limits against real peers on 127.0.0.1: large relay messages are read whole
// up to 64 MiB, a larger one is refused with its size before it is held, a silent peer fails the
// read after the silence limit, a quiet peer that answers pings keeps the connection, and time in which
// the process did not run is nobody's silence.
#include "platform/net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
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

// Connects with the token the fake relays are set up with. A failed connect is recorded through
// ADD_FAILURE and returned as nullopt, because the ASSERT macros use a plain return, which a
// coroutine can't contain. Callers must check the optional and leave early; their read then keeps
// its "not read" error and the test fails on that too. An empty clock is passed on unless a test
// supplies one.
async::Awaitable<std::optional<WebSocketConnection>> open(std::string url, WebSocketOptions options,
                                                         SilenceClock clock = {}) {
  options.bearer_token = "tok";
  auto connecting = connect_websocket(std::move(url), std::move(options), std::move(clock));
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
  // The filling makes the whole frame exactly `size` bytes while the JSON stays valid. Head and
  // tail take 78 bytes, so 20 MiB (20971520) gets 20971442 letters. `size` must be at least 78,
  // since the subtraction is unsigned and would wrap.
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
    // Starts as an error, so a body that leaves before reading can't pass for a successful read.
    Result<std::optional<WebSocketMessage>> read = make_error("not read");
    // The coroutine reaches the test's locals through this lambda's captures, so the lambda is a
    // named local that outlives the run; a temporary closure would leave the suspended coroutine
    // with dangling references.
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
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, here up
      // to 60 MiB each.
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
  // 0x81 is a final text frame. Its header announces 200000000 bytes, above the 64 MiB (67108864)
  // limit, but only the seven bytes of {"type" follow. A client that waited for the payload before
  // judging the size would never get it.
  reply.writes = {node_test::ws_frame_header(0x81, 200'000'000) + "{\"type\""};
  // The connection stays up after the writes, so the read has to end through the size check and
  // not through a disconnect.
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

// The close frame a client sent (masked, as every client frame is), at the start of `bytes`.
std::optional<WebSocketClose> client_close(const std::string& bytes) {
  // 0x88 is a final frame with the close opcode, in one byte. Anything else first in the buffer,
  // or a buffer still too short, gives nullopt, so a caller can poll with the bytes received so
  // far.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x88) return std::nullopt;
  // The top bit of the second byte is the mask flag; the other seven hold the length. Control
  // frames carry at most 125 bytes, so the extended length forms never apply here.
  const std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
  // At least two bytes are needed for the close code. The 6 is two header bytes plus the four-byte
  // mask key: a 17-byte payload is complete once 23 bytes are there.
  if (length < 2 || length > 125 || bytes.size() < 6 + length) return std::nullopt;
  std::string payload = bytes.substr(6, length);
  // Unmasks by XOR with the key in bytes 2 to 5, reused every four payload bytes.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ bytes[2 + i % 4]);
  WebSocketClose close;
  // The code is big-endian: 0x03 0xF1 gives 768 + 241 = 1009. The casts to unsigned char keep 0xF1
  // from being sign-extended where char is signed.
  close.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
  close.reason = payload.substr(2);
  return close;
}

TEST(WebSocketLimits, AMessageOverTheLimitIsRefusedWithAMessageTooBigCloseAsSoonAsItsSizeIsKnown) {
  using node_test::WsOpcode;
  using node_test::ws_frame;
  std::vector<std::string> one_byte_pieces;
  for (int i = 0; i < 1001; ++i) {
    // One message in 1001 frames: the first is text, the rest are continuations, and only the last
    // has the final flag. The total passes 1000 on that very last frame.
    one_byte_pieces.push_back(ws_frame(i == 0 ? WsOpcode::text : WsOpcode::continuation, "a", i == 1000));
  }
  std::string one_byte_fragments;
  for (const std::string& piece : one_byte_pieces) one_byte_fragments += piece;
  struct Case {
    const char* name;
    std::string writes;
  };
  // Each case first exceeds the limit at exactly 1001 bytes, by one announced length, by 600 +
  // 401, or by single bytes, so one expected error text serves all three.
  const std::vector<Case> cases = {
      {"a frame that announces too much", node_test::ws_frame_header(0x81, 1001) + "{\"a\""},
      {"fragments that add up to too much, the message unfinished",
       ws_frame(WsOpcode::text, std::string(600, 'a'), false) +
           ws_frame(WsOpcode::continuation, std::string(401, 'a'), false)},
      {"one byte over in one-byte fragments", one_byte_fragments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::RawReply reply;
    reply.websocket_upgrade = true;
    reply.writes = {c.writes};
    reply.hold_open = true;
    node_test::RawServer server(reply);
    WebSocketOptions options;
    options.max_message = 1000;
    Result<std::optional<WebSocketMessage>> read = make_error("not read");
    std::optional<WebSocketClose> close;
    const auto body = [&]() -> async::Awaitable<void> {
      auto opening = open(server.url("ws", "/agent"), options);
      std::optional<WebSocketConnection> connection = co_await std::move(opening);
      if (!connection) co_return;
      auto reading = connection->reader.read();
      read = co_await std::move(reading);
      // The close goes out while this side goes on (its answer is not waited for here).
      for (int i = 0; i < 100 && !close; ++i) {
        close = client_close(server.received_after_writes());
        auto waiting = async::sleep_for(50ms);
        co_await std::move(waiting);
      }
    };
    ASSERT_TRUE(run_async(body(), 20s));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "WebSocket read from " + server.url("ws", "") +
                                          " failed: a message of 1001 bytes or more exceeded the locally configured "
                                          "limit of 1000 bytes");
    ASSERT_TRUE(close) << "no close frame";
    // 1009 is the WebSocket protocol's status code for a message too big to process.
    EXPECT_EQ(close->code, 1009);
    EXPECT_EQ(close->reason, "message too big");
  }
}

// Options with a ping after `ping_after` of quiet and the given silence limit.
WebSocketOptions quick_keepalive(std::chrono::milliseconds ping_after, std::chrono::milliseconds silence_limit) {
  // Everything else keeps its default. The tests pass a ping delay shorter than the silence limit,
  // so a ping can go out and be answered before the limit is reached.
  WebSocketOptions options;
  options.ping_after = ping_after;
  options.silence_limit = silence_limit;
  return options;
}

TEST(WebSocketLimits, APeerThatNeitherSendsNorAnswersPingsFailsTheReadAfterTheSilenceLimit) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  // Set before the client connects, so that this behaviour applies to the connection under test.
  relay.answer(node_test::UpgradeAnswer::stop_reading);
  Result<std::optional<WebSocketMessage>> read = make_error("not read");
  std::chrono::steady_clock::duration took{};
  const auto body = [&]() -> async::Awaitable<void> {
    auto opening = open(relay.url(), quick_keepalive(200ms, 600ms));
    std::optional<WebSocketConnection> connection = co_await std::move(opening);
    if (!connection) co_return;
    // Taken after the connect, so the measured time covers the read alone.
    const auto started = std::chrono::steady_clock::now();
    auto reading = connection->reader.read();
    read = co_await std::move(reading);
    took = std::chrono::steady_clock::now() - started;
  };
  ASSERT_TRUE(run_async(body(), 20s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "relay silent for 600 ms");
  EXPECT_GE(took, 600ms);
  // A loose upper bound that leaves room for a slow machine, yet still shows that the read ended
  // by itself before the 20 s run limit.
  EXPECT_LT(took, 10s);
}

TEST(WebSocketLimits, AQuietPeerThatAnswersPingsKeepsTheConnectionPastTheSilenceLimit) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  Result<std::optional<WebSocketMessage>> read = make_error("not read");
  const auto body = [&]() -> async::Awaitable<void> {
    // Five pings, each after 100 ms of quiet, take about 500 ms, which is past the 400 ms limit.
    auto opening = open(relay.url(), quick_keepalive(100ms, 400ms));
    std::optional<WebSocketConnection> connection = co_await std::move(opening);
    if (!connection) co_return;
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    auto reading = connection->reader.read();
    // The read runs as its own task because this coroutine must go on to wait for pings and send
    // the message that ends it.
    async::TaskHandle<Result<std::optional<WebSocketMessage>>> pending = async::spawn_task(ex, std::move(reading));
    // Each answered ping starts a new quiet spell: five of them outlast the silence limit.
    auto pinged = relay.wait_for_pings(5, 10000ms);
    const Status seen = co_await std::move(pinged);
    EXPECT_TRUE(seen) << (seen ? "" : seen.error().message());
    EXPECT_TRUE(relay.send_text(R"({"type":"late"})"));
    auto joining = pending.join();
    // Three layers: the optional is empty on timeout, the outer Result tells whether the join
    // succeeded, and the inner one is the read's own result. Both outer layers are checked before
    // `**joined` is taken.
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

TEST(WebSocketLimits, AWatchThatWakesFarTooLateStartsANewWindowWithAPingInsteadOfAVerdict) {
  struct Case {
    const char* name;
    bool relay_answers;
  };
  for (const Case& c : {Case{"a relay that answers keeps its connection", true},
                        Case{"a relay that does not answer fails the read when its ping is due", false}}) {
    SCOPED_TRACE(c.name);
    node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
    if (!c.relay_answers) relay.answer(node_test::UpgradeAnswer::stop_reading);
    // Starts at zero, so the clock runs true during the connect. It is shared with the clock's
    // lambda, which lets the test shift time after the clock has been handed over.
    auto stopped_for = std::make_shared<std::chrono::steady_clock::duration>();
    const WebSocketOptions options = quick_keepalive(300ms, 900ms);
    // Real time plus the offset: one change to the offset makes a single jump, after which the
    // clock runs on at its normal pace.
    const SilenceClock clock = [stopped_for] { return std::chrono::steady_clock::now() + *stopped_for; };
    Result<std::optional<WebSocketMessage>> read = make_error("not read");
    std::chrono::steady_clock::duration took{};
    const auto body = [&]() -> async::Awaitable<void> {
      auto opening = open(relay.url(), options, clock);
      std::optional<WebSocketConnection> connection = co_await std::move(opening);
      if (!connection) co_return;
      const async::Executor ex = co_await boost::asio::this_coro::executor;
      const auto started = std::chrono::steady_clock::now();
      // Started before the offset changes, so the jump falls within a pending read.
      auto reading = connection->reader.read();
      async::TaskHandle<Result<std::optional<WebSocketMessage>>> pending = async::spawn_task(ex, std::move(reading));
      // The watch's first wake finds 100 s gone, as after a stop of the whole process.
      *stopped_for = 100s;
      if (c.relay_answers) {
        auto pinged = relay.wait_for_pings(1, 10000ms);
        const Status seen = co_await std::move(pinged);
        EXPECT_TRUE(seen) << (seen ? "" : seen.error().message());
        // Past a whole silence limit from the wake, kept by the answered pings.
        auto waiting = async::sleep_for(1500ms);
        co_await std::move(waiting);
        EXPECT_TRUE(relay.send_text(R"({"type":"late"})"));
      }
      auto joining = pending.join();
      std::optional<Result<Result<std::optional<WebSocketMessage>>>> joined =
          co_await async::with_timeout(10s, std::move(joining));
      // Measured on the real steady clock, so the simulated 100 s are not part of it.
      took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(joined && *joined) << "the read did not end";
      if (joined && *joined) read = std::move(**joined);
    };
    ASSERT_TRUE(run_async(body(), 30s));
    if (c.relay_answers) {
      ASSERT_TRUE(read) << read.error().message();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->data, R"({"type":"late"})");
    } else {
      ASSERT_FALSE(read);
      // The text names the configured limit, not the 100 s that the shifted clock jumped.
      EXPECT_EQ(read.error().message(), "relay silent for 900 ms");
      // The first wake at 300 ms pings at once; the ping's answer is due within the rest of the limit.
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 10s);
    }
  }
}

}  // namespace
}  // namespace node_lib::platform
