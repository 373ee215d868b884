#include "support/watch.hpp"

#include "testing/async_test.hpp"
#include "support/cancel_flag.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace node_lib::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Awaitable<int> count_wakeups(WatchReceiver<int> rx, int writes) {
  int seen = 0;
  while (seen < writes) {
    const bool written = co_await rx.changed();
    if (!written) break;
    ++seen;
  }
  co_return seen;
}

Awaitable<void> watch_behaviour() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_watch(0);

  // Written before the wait: the wait ends at once.
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(co_await rx.changed());
  EXPECT_EQ(rx.get(), 1);
  EXPECT_FALSE(rx.has_changed());

  // Every write wakes every waiter, also a write of the same value.
  auto a = spawn_task(ex, count_wakeups(tx.subscribe(), 2));
  auto b = spawn_task(ex, count_wakeups(tx.subscribe(), 2));
  co_await sleep_for(2ms);
  tx.send(1);
  co_await sleep_for(2ms);
  tx.send(1);
  auto ra = co_await a.join();
  auto rb = co_await b.join();
  EXPECT_EQ(ra.ok() ? *ra : -1, 2);
  EXPECT_EQ(rb.ok() ? *rb : -1, 2);

  // A new receiver has seen the current value.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());

  auto above = [](const int& v) { return v >= 5; };
  auto waiting = spawn_task(ex, [](WatchReceiver<int> r, decltype(above) p) -> Awaitable<int> {
    auto v = co_await r.wait_for(p);
    co_return v.value_or(-1);
  }(rx, above));
  tx.send(3);
  tx.send(6);
  auto got = co_await waiting.join();
  EXPECT_EQ(got.ok() ? *got : 0, 6);

  // The writing side gone: waits end with false / nothing.
  { auto gone = std::move(tx); }
  EXPECT_FALSE(late.sender_alive());
  EXPECT_TRUE(co_await late.changed());  // the unseen writes still count
  EXPECT_FALSE(co_await late.changed());
  auto never = [](const int& v) { return v > 100; };
  EXPECT_FALSE((co_await late.wait_for(never)).has_value());
}

TEST(Watch, WakesEveryWaiterOnEveryWriteAndKnowsWhenTheSenderIsGone) {
  EXPECT_TRUE(node_test::run_async(watch_behaviour()));
}

Awaitable<void> writes_from_another_thread() {
  auto [tx, rx] = make_watch(0);
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 1000; ++i) tx.send(i);
  });
  auto last = [](const int& v) { return v == 1000; };
  auto v = co_await rx.wait_for(last);
  writer.join();
  EXPECT_EQ(v, 1000);
}

TEST(Watch, WritesFromAnotherThreadAreSeen) {
  EXPECT_TRUE(node_test::run_async(writes_from_another_thread()));
}

Awaitable<void> cancel_flag_behaviour() {
  {
    CancelFlag flag;
    auto rx = flag.subscribe();
    flag.cancel();
    EXPECT_TRUE(is_cancelled(rx));
    co_await until_cancelled(flag.subscribe());  // raised before the receiver was taken
  }
  {
    CancelFlag flag;
    auto rx = flag.subscribe();
    flag.set(false);  // a write, but no cancellation
    auto wait = until_cancelled(rx);
    EXPECT_FALSE((co_await with_timeout(5ms, std::move(wait))));
  }
  {
    std::optional<CancelFlag> flag(std::in_place);
    auto rx = flag->subscribe();
    EXPECT_FALSE(is_cancelled(rx));
    flag.reset();  // the setting side gone counts as cancellation
    EXPECT_TRUE(is_cancelled(rx));
    co_await until_cancelled(rx);
  }
}

TEST(CancelFlag, EndsTheWaitWhenRaisedOrWhenItsSetterIsGone) {
  EXPECT_TRUE(node_test::run_async(cancel_flag_behaviour()));
}

TEST(CancelFlag, AWaitThatIgnoresADroppedSetterEndsOnlyWhenRaised) {
  auto task = []() -> Awaitable<void> {
    // Already raised: at once.
    CancelFlag raised;
    raised.cancel();
    auto at_once = until_cancelled(raised.subscribe(), DroppedSender::ignored);
    const bool ended = co_await with_timeout(5s, std::move(at_once));
    EXPECT_TRUE(ended);
    // A write of false does not complete it; true does.
    auto flag = std::make_unique<CancelFlag>();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn_task(ex, until_cancelled(flag->subscribe(), DroppedSender::ignored));
    co_await sleep_for(10ms);
    flag->set(false);
    co_await sleep_for(10ms);
    EXPECT_FALSE(waiting.is_finished());
    flag->cancel();
    auto joined = co_await waiting.join();
    EXPECT_TRUE(joined.ok());
    // A setting side that is gone leaves it pending.
    auto gone = std::make_unique<CancelFlag>();
    auto rx = gone->subscribe();
    gone.reset();
    auto pending = until_cancelled(rx, DroppedSender::ignored);
    const bool ended_anyway = co_await with_timeout(100ms, std::move(pending));
    EXPECT_FALSE(ended_anyway);
  };
  EXPECT_TRUE(node_test::run_async(task()));
}

}  // namespace
}  // namespace node_lib::async
