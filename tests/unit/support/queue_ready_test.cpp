#include "support/queue.hpp"

#include "support/race.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <string>

namespace node_lib::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Awaitable<void> send_after(BoundedSender<std::string> tx, Duration d) {
  co_await sleep_for(d);
  (void)tx.try_send("late");
}

Awaitable<void> ready_takes_nothing_and_ends_with_the_queue() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_bounded_queue<std::string>(2);

  // Nothing buffered: still waiting when the time-out comes, and the queue is untouched.
  auto idle = rx.wait_ready();
  EXPECT_FALSE((co_await with_timeout(10ms, std::move(idle))).has_value());

  // An item that arrives while waiting wakes it, and stays for the receive.
  auto producer = spawn_task(ex, send_after(tx, 5ms));
  const bool ready = co_await rx.wait_ready();
  EXPECT_TRUE(ready);
  EXPECT_EQ(rx.size(), 1U);
  const bool again = co_await rx.wait_ready();
  EXPECT_TRUE(again);
  EXPECT_EQ(rx.try_receive(), "late");

  // Raced and lost against a timer: the item sent meanwhile is not lost.
  auto lose = rx.wait_ready();
  auto timer = sleep_for(1ms);
  auto raced = co_await value_unless(std::move(lose), std::move(timer));
  EXPECT_FALSE(raced.has_value());
  EXPECT_EQ(tx.try_send("kept"), TrySend::sent);
  EXPECT_EQ(rx.try_receive(), "kept");

  // Closed with an item left: ready until it is taken, then ended.
  EXPECT_EQ(tx.try_send("last"), TrySend::sent);
  rx.close();
  const bool buffered = co_await rx.wait_ready();
  EXPECT_TRUE(buffered);
  EXPECT_EQ(rx.try_receive(), "last");
  const bool closed = co_await rx.wait_ready();
  EXPECT_FALSE(closed);

  // Every sender gone.
  auto [tx2, rx2] = make_unbounded_queue<int>();
  tx2.reset();
  const bool gone = co_await rx2.wait_ready();
  EXPECT_FALSE(gone);
}

TEST(QueueReady, WaitsWithoutTakingAndReportsTheEnd) {
  EXPECT_TRUE(node_test::run_async(ready_takes_nothing_and_ends_with_the_queue()));
}

}  // namespace
}  // namespace node_lib::async
