/*
 * Drives the unbounded and bounded queues through sending, receiving, closing and losing one end.
 * The test bodies are coroutines run to completion by run_async, while timers and spawned tasks
 * arrange for one side to be waiting when the other acts. The rule checked throughout is that an
 * accepted item is delivered once and in order, and that the end shows up as an empty optional
 * only after the buffer is drained.
 */
#include "support/queue.hpp"

#include "testing/async_test.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace node_lib::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Awaitable<void> receive_all_then_end() {
  auto [tx, rx] = make_unbounded_queue<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2.send("b"));
  // Both sender handles must go before the queue can end; with one left, the third receive would
  // wait for more.
  tx.reset();
  tx2.reset();
  auto a = co_await rx.receive();
  auto b = co_await rx.receive();
  auto end = co_await rx.receive();
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, "b");
  EXPECT_FALSE(end.has_value());
}

TEST(UnboundedQueue, DeliversBufferedItemsThenEndsWhenLastSenderIsGone) {
  EXPECT_TRUE(node_test::run_async(receive_all_then_end()));
}

Awaitable<void> send_later(UnboundedSender<int> tx) {
  // The delay lets the receiver start waiting first, so the item has to wake it rather than be
  // found in the buffer.
  co_await sleep_for(5ms);
  tx.send(7);
}

Awaitable<void> waiting_receive_and_closing() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_unbounded_queue<int>();
  auto producer = spawn_task(ex, send_later(tx));
  auto got = co_await rx.receive();
  EXPECT_EQ(got, 7);

  // A receive cut short by a time-out takes nothing away from the next one.
  auto cut = rx.receive();
  EXPECT_FALSE((co_await with_timeout(5ms, std::move(cut))).has_value());
  tx.send(8);
  EXPECT_EQ(co_await rx.receive(), 8);

  // Raced with || against a timer: the losing receive is cancelled through its slot.
  {
    using namespace asio::experimental::awaitable_operators;
    auto raced = rx.receive();
    auto timer = sleep_for(5ms);
    auto winner = co_await (std::move(raced) || std::move(timer));
    // The variant's index tells which side finished first: 0 is the receive, 1 the timer.
    EXPECT_EQ(winner.index(), 1u);
    tx.send(11);
    EXPECT_EQ(co_await rx.receive(), 11);
  }

  // Closing refuses new items but keeps the buffered ones.
  tx.send(9);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(10));
  EXPECT_EQ(co_await rx.receive(), 9);
  EXPECT_FALSE((co_await rx.receive()).has_value());
}

TEST(UnboundedQueue, ReceiveWaitsHonoursTimeOutAndClose) {
  EXPECT_TRUE(node_test::run_async(waiting_receive_and_closing()));
}

TEST(UnboundedQueue, SendAfterReceiverIsGoneFails) {
  auto [tx, rx] = make_unbounded_queue<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  // The receiver was moved into a local that died with the block above, while item 1 was still
  // unread.
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
}

Awaitable<void> many_threads_many_items() {
  auto [tx, rx] = make_unbounded_queue<int>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its own sender copy and sends a separate range: thread 1 sends 2000 to
    // 3999, and the four together cover 0 to 7999.
    threads.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  }
  // This handle must go too, or the loop below would wait forever after the threads have finished.
  tx.reset();
  long sum = 0, count = 0;
  for (;;) {
    auto v = co_await rx.receive();
    if (!v) break;
    sum += *v;
    ++count;
  }
  for (auto& th : threads) th.join();
  // Here n is 8000 and the sum 31996000. Checking the sum as well as the count catches one item
  // lost while another arrives twice.
  constexpr long n = kThreads * kEach;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(UnboundedQueue, SendersOnOtherThreadsLoseNothing) {
  EXPECT_TRUE(node_test::run_async(many_threads_many_items()));
}

Awaitable<void> bounded_queue_behaviour() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_bounded_queue<int>(2);
  struct Case {
    int value;
    TrySend expected;
  };
  for (const auto& c : {Case{1, TrySend::sent}, Case{2, TrySend::sent}, Case{3, TrySend::full}}) {
    EXPECT_EQ(tx.try_send(c.value), c.expected) << c.value;
  }
  // A waiting send goes through once the receiver makes room.
  auto blocked = spawn_task(ex, [](BoundedSender<int> s) -> Awaitable<bool> {
    // The sender is a parameter, not a capture: the lambda object dies with the full expression,
    // while the coroutine frame keeps its parameters.
    co_return co_await s.send(4);
  }(tx));
  // Gives the task time to reach its send. Items 1 and 2 still fill the queue, so it cannot have
  // finished.
  co_await sleep_for(2ms);
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(co_await rx.receive(), 1);
  auto sent = co_await blocked.join();
  // ok() says that the task itself completed; the inner bool says that its send was accepted.
  EXPECT_TRUE(sent.ok() && *sent);
  EXPECT_EQ(co_await rx.receive(), 2);
  EXPECT_EQ(co_await rx.receive(), 4);
  rx.close();
  // The queue is empty by now, so closed is reported even though there is room.
  EXPECT_EQ(tx.try_send(5), TrySend::closed);
  EXPECT_FALSE(co_await tx.send(6));
}

TEST(BoundedQueue, TrySendReportsFullAndClosedAndSendWaitsForRoom) {
  EXPECT_TRUE(node_test::run_async(bounded_queue_behaviour()));
}

}  // namespace
}  // namespace node_lib::async
