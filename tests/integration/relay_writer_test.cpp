// The session's writer against the fake relay: queue order, its end once every sender is gone, a
// failed write that closes the queue to every producer, a large frame on a slow link, and a closing
// queue that no lingering producer can hold open.
#include "agent/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_relay.hpp"
#include "fakes/throttle_proxy.hpp"
#include "platform/net/websocket.hpp"
#include "support/task.hpp"
#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;

// Passed to run_writer as its callback for a stuck write. The tests here expect no such report, so
// a call fails the running test.
void never_stuck(Error error) { ADD_FAILURE() << "a write was reported stuck: " << error.message(); }

// A writer on a fresh connection to the fake relay, with its queue's first sender.
struct Wired {
  // Shared with the running writer task, which lets a test drop its own share or abort the
  // connection from outside.
  std::shared_ptr<platform::WebSocketWriter> writer;
  // The queue stays open as long as this sender or a copy of it exists, unless a failed write or a
  // closing signal ends it first.
  Outbox outbox;
  // The reading end, moved into run_writer, so a Wired can serve one writer only.
  OutboxReceiver queue;
};

// None, with a recorded failure, when the relay cannot be reached. `url`: another way to it.
async::Awaitable<std::optional<Wired>> wire(const node_test::FakeRelay& relay, std::string url = "") {
  platform::WebSocketOptions options;
  // Must equal the token in the tests' FakeRelayOptions, or the relay would not accept the
  // connection.
  options.bearer_token = "tok";
  auto connecting = platform::connect_websocket(url.empty() ? relay.url() : url, std::move(options));
  platform::WebSocketConnectResult connected = co_await std::move(connecting);
  if (!connected.ok()) {
    ADD_FAILURE() << connected.error.message();
    co_return std::nullopt;
  }
  auto [outbox, queue] = make_outbox();
  // The reading side goes here: the writer alone keeps the connection.
  co_return Wired{std::make_shared<platform::WebSocketWriter>(std::move(connected.connection->writer)),
                  std::move(outbox), std::move(queue)};
}

// Starts the writer; `before_end` runs once it is started.
async::Awaitable<std::optional<Result<Status>>> run_to_end(Wired wired, std::function<void(Outbox&)> before_end) {
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  auto writing = run_writer(wired.writer, std::move(wired.queue), 5s, never_stuck);
  async::TaskHandle<Status> task = async::spawn_task(ex, std::move(writing));
  // run_writer has its own share by now. Dropping this one leaves the task to keep the connection
  // alive.
  wired.writer.reset();
  // Unless the callback resets it, wired.outbox stays alive until this coroutine ends, so the
  // queue does not run out of senders by itself.
  before_end(wired.outbox);
  auto joining = task.join();
  // The result has three layers: an empty optional is a timeout, a failed Result means the task
  // itself failed, and the inner Status is how the writer ended.
  std::optional<Result<Status>> ended = co_await async::with_timeout(5s, std::move(joining));
  // Only the two outer layers are judged here. The inner Status is left to the caller, since one
  // test expects it to be an error.
  EXPECT_TRUE(ended && *ended) << "the writer did not end";
  co_return ended;
}

TEST(RelayWriter, WritesInQueueOrderAndEndsOnceEverySenderIsGone) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  const auto body = [&]() -> async::Awaitable<void> {
    std::optional<Wired> wired = co_await wire(relay);
    if (!wired) co_return;
    Outbox second = wired->outbox;
    for (int i = 0; i < 50; ++i) {
      // Even numbers go through the first sender and odd ones through its copy, so the order
      // checked later is that of the queue and not of a single sender.
      Outbox& from = i % 2 == 0 ? wired->outbox : second;
      EXPECT_TRUE(from.send_text(R"({"type":"n","n":)" + std::to_string(i) + "}"));
    }
    auto last_sender = [&second](Outbox& first) {
      // The first sender goes before the last message is sent, which shows that one remaining copy
      // is enough to keep the queue open.
      first.reset();
      EXPECT_TRUE(second.send_text(R"({"type":"last"})")) << "one sender left keeps the queue open";
      second.reset();
    };
    auto running = run_to_end(std::move(*wired), last_sender);
    const std::optional<Result<Status>> ended = co_await std::move(running);
    if (!ended || !*ended) co_return;
    EXPECT_TRUE(**ended) << (**ended ? "" : (*ended)->error().message());
    // The writer's end says that the frame was written, not that the relay has read it, so its
    // arrival is awaited before the frames are inspected.
    auto last = relay.next_frame("last", 5s);
    const Result<node_test::RelayFrame> got = co_await std::move(last);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
  };
  ASSERT_TRUE(run_async(body(), 20s));
  std::vector<int> numbers;
  for (const auto& f : relay.frames()) {
    if (f.type == "n") numbers.push_back(f.json()["n"].get<int>());
  }
  ASSERT_EQ(numbers.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(numbers[i], i);
  EXPECT_EQ(relay.frames().back().type, "last");
}

TEST(RelayWriter, AFailedWriteClosesTheQueueAndNamesTheError) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  const auto body = [&]() -> async::Awaitable<void> {
    std::optional<Wired> wired = co_await wire(relay);
    if (!wired) co_return;
    wired->writer->abort();  // every write from now on fails
    Outbox producer = wired->outbox;
    // Both sends succeed although the connection is already aborted: the queue is open and no
    // writer has tried to write yet.
    EXPECT_TRUE(producer.send_text(R"({"type":"first"})"));
    EXPECT_TRUE(producer.send_text(R"({"type":"second"})"));
    // The callback releases nothing and `producer` lives on, so the writer can end only through
    // the failed write, not through a lack of senders.
    auto running = run_to_end(std::move(*wired), [](Outbox&) {});
    const std::optional<Result<Status>> ended = co_await std::move(running);
    if (!ended || !*ended) co_return;
    EXPECT_FALSE(**ended);
    const std::string text = **ended ? "" : (*ended)->error().message();
    EXPECT_TRUE(text.starts_with("relay writer failed: ")) << text;
    // A text as long as the prefix alone would mean that the cause was lost.
    EXPECT_GT(text.size(), std::string("relay writer failed: ").size()) << "the client's own text follows";
    EXPECT_TRUE(producer.is_closed()) << "producers see the queue closed";
    EXPECT_FALSE(producer.send_text(R"({"type":"third"})"));
  };
  ASSERT_TRUE(run_async(body(), 20s));
  // Neither of the queued messages may have reached the relay.
  EXPECT_TRUE(relay.frames().empty());
}

TEST(RelayWriter, ALargeFrameThatKeepsMovingOnASlowLinkOutlastsTheBoundAndArrivesWhole) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  // About 3 s for 12 MiB (less what the kernel buffers take at once): beyond the 1 s bound, which
  // applies only to a spell in which nothing moves.
  node_test::ThrottleProxy proxy(node_test::port_of(relay.url()), 4u << 20);
  // 12u << 20 is 12582912 filler bytes. At the proxy's 4 MiB per second that is the roughly 3 s
  // mentioned above.
  const std::string big = R"({"type":"big","data":")" + std::string(12u << 20, 'x') + R"("})";
  std::chrono::steady_clock::duration took{};
  const auto body = [&]() -> async::Awaitable<void> {
    std::optional<Wired> wired = co_await wire(relay, proxy.url("ws", "/agent"));
    if (!wired) co_return;
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wired->outbox.send_text(big));
    // With the only sender gone, the writer ends as soon as this one frame is written, so its end
    // can be timed.
    wired->outbox.reset();
    auto writing = run_writer(wired->writer, std::move(wired->queue), 1s, never_stuck);
    async::TaskHandle<Status> task = async::spawn_task(ex, std::move(writing));
    auto joining = task.join();
    std::optional<Result<Status>> ended = co_await async::with_timeout(60s, std::move(joining));
    took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ended && *ended && **ended) << "the writer did not end well";
    auto arriving = relay.next_frame("big", 60000ms);
    Result<node_test::RelayFrame> frame = co_await std::move(arriving);
    EXPECT_TRUE(frame) << (frame ? "" : frame.error().message());
    if (!frame) co_return;
    EXPECT_EQ(frame->data.size(), big.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 12 MiB strings on a mismatch.
    EXPECT_TRUE(frame->data == big);
  };
  ASSERT_TRUE(run_async(body(), 150s));
  // Had the write taken 1 s or less, the test would say nothing about frames that outlast the
  // bound.
  EXPECT_GT(took, 1s) << "the link was not slow enough to tell";
}

TEST(RelayWriter, AClosingQueueTakesNothingMoreButSendsWhatItHolds) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  const auto body = [&]() -> async::Awaitable<void> {
    std::optional<Wired> wired = co_await wire(relay);
    if (!wired) co_return;
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    Outbox lingering = wired->outbox;  // a producer that never lets go
    EXPECT_TRUE(lingering.send_text(R"({"type":"held"})"));
    // Unlike the other tests, the end comes from this flag, while `lingering` still holds a
    // sender.
    async::CancelFlag closing;
    auto writing = run_writer(wired->writer, std::move(wired->queue), 5s, never_stuck, closing.subscribe());
    async::TaskHandle<Status> task = async::spawn_task(ex, std::move(writing));
    // The arrival of the first frame shows that the writer is running before the queue is closed.
    auto arriving = relay.next_frame("held", 5000ms);
    Result<node_test::RelayFrame> held = co_await std::move(arriving);
    EXPECT_TRUE(held) << (held ? "" : held.error().message());
    // Accepted before the cancel, so it must still be delivered; the send after the writer's end
    // must be refused.
    EXPECT_TRUE(lingering.send_text(R"({"type":"queued"})"));
    closing.cancel();
    auto joining = task.join();
    std::optional<Result<Status>> ended = co_await async::with_timeout(5s, std::move(joining));
    EXPECT_TRUE(ended && *ended && **ended) << "the writer did not end although a sender remains";
    EXPECT_FALSE(lingering.send_text(R"({"type":"late"})")) << "the queue takes nothing more";
    auto last = relay.next_frame("queued", 5000ms);
    Result<node_test::RelayFrame> queued = co_await std::move(last);
    EXPECT_TRUE(queued) << "what was queued before the close is sent";
  };
  ASSERT_TRUE(run_async(body(), 20s));
}

}  // namespace
}  // namespace node_lib::agent
