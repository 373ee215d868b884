#include "support/timer.hpp"

#include "testing/async_test.hpp"
#include "testing/destroy_flag.hpp"
#include "support/executor.hpp"
#include "support/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace node_lib::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using node_test::SetOnDestroy;

Awaitable<int> receive_or_minus_one(QueueReceiver<int>& rx, std::shared_ptr<bool> unwound) {
  SetOnDestroy g{std::move(unwound)};
  auto v = co_await rx.receive();
  co_return v.value_or(-1);
}

Awaitable<int> fails_fast() {
  co_await sleep_for(1ms);
  throw std::runtime_error("inner failed");
}

Awaitable<void> timeout_behaviour() {
  auto [tx, rx] = make_unbounded_queue<int>();
  // Time runs out: the inner wait is cancelled and has unwound when with_timeout returns, and the
  // item sent afterwards is still there for the next receive.
  auto unwound = std::make_shared<bool>(false);
  auto slow = receive_or_minus_one(rx, unwound);
  auto r = co_await with_timeout(5ms, std::move(slow));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(*unwound);
  tx.send(3);
  auto fast = receive_or_minus_one(rx, std::make_shared<bool>(false));
  auto r2 = co_await with_timeout(10s, std::move(fast));
  EXPECT_EQ(r2, 3);
  // The inner failure is not mistaken for a time-out.
  auto failing = fails_fast();
  bool threw = false;
  try {
    co_await with_timeout(10s, std::move(failing));
  } catch (const std::runtime_error& e) {
    threw = std::string(e.what()) == "inner failed";
  }
  EXPECT_TRUE(threw);
  auto quick_void = sleep_for(1ms);
  EXPECT_TRUE(co_await with_timeout(10s, std::move(quick_void)));
}

TEST(Timer, TimeOutCancelsTheInnerWait) { EXPECT_TRUE(node_test::run_async(timeout_behaviour())); }

Awaitable<void> interval_behaviour() {
  // The first tick does not wait a period (an hour would outlast the test's deadline).
  Interval at_once(1h, true);
  co_await at_once.tick();
  Interval every(20ms, true);
  co_await every.tick();
  auto t0 = Clock::now();
  co_await every.tick();
  EXPECT_GE(Clock::now() - t0, 15ms);
  // A late owner gets one tick at once, then the period again: not a burst of the missed ones.
  Interval late(1ms, false);
  co_await sleep_for(10ms);
  co_await late.tick();
  auto t1 = Clock::now();
  co_await late.tick();
  EXPECT_GE(Clock::now() - t1, 900us);
}

TEST(Timer, IntervalFirstTickAndSkippedTicks) {
  EXPECT_TRUE(node_test::run_async(interval_behaviour()));
}

Awaitable<void> blocking_work() {
  const auto caller = std::this_thread::get_id();
  auto which_thread = [] { return std::this_thread::get_id(); };
  auto where = co_await run_blocking(std::move(which_thread));
  EXPECT_NE(where, caller);
  EXPECT_EQ(std::this_thread::get_id(), caller);  // back on the caller's executor
  bool threw = false;
  try {
    auto failing = []() -> int { throw std::runtime_error("disk gone"); };
    co_await run_blocking(std::move(failing));
  } catch (const std::runtime_error& e) {
    threw = std::string(e.what()) == "disk gone";
  }
  EXPECT_TRUE(threw);
  // A caller that stops waiting returns at once; the job runs to its end on its own.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto waiting = [release, finished] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    *finished = true;
  };
  auto slow = run_blocking(std::move(waiting));
  EXPECT_FALSE(co_await with_timeout(5ms, std::move(slow)));
  *release = true;
  while (!finished->load()) co_await sleep_for(1ms);
}

TEST(Executor, RunBlockingUsesThePoolAndComesBack) {
  EXPECT_TRUE(node_test::run_async(blocking_work()));
}

// A started job runs while its starter goes on; its value (or exception) arrives at get(), also when
// it finished first; a dropped handle leaves the job running to its end.
Awaitable<void> started_work() {
  const auto caller = std::this_thread::get_id();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto gated = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return std::this_thread::get_id();
  };
  auto job = co_await start_blocking(std::move(gated));
  *release = true;  // the job is already running: get() alone would never release it
  auto where = co_await job.get();
  EXPECT_NE(where, caller);
  EXPECT_EQ(std::this_thread::get_id(), caller);

  auto quick = [] { return 7; };
  auto early = co_await start_blocking(std::move(quick));
  co_await sleep_for(20ms);
  const int seven = co_await early.get();
  EXPECT_EQ(seven, 7);

  bool threw = false;
  auto failing = []() -> int { throw std::runtime_error("disk gone"); };
  auto failed = co_await start_blocking(std::move(failing));
  try {
    co_await failed.get();
  } catch (const std::runtime_error& e) {
    threw = std::string(e.what()) == "disk gone";
  }
  EXPECT_TRUE(threw);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto slow = [finished] {
      std::this_thread::sleep_for(20ms);
      *finished = true;
    };
    auto dropped = co_await start_blocking(std::move(slow));
  }
  for (int i = 0; i < 5000 && !finished->load(); ++i) co_await sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

TEST(Executor, StartBlockingRunsWhileTheStarterGoesOn) {
  EXPECT_TRUE(node_test::run_async(started_work()));
}

Awaitable<std::thread::id> where_am_i() { co_return std::this_thread::get_id(); }

TEST(Executor, NodeExecutorRunsTasksOnItsOwnThread) {
  NodeExecutor node;
  auto fut = asio::co_spawn(node.executor(), where_am_i(), asio::use_future);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  EXPECT_FALSE(node.running_in_this_thread());
}

}  // namespace
}  // namespace node_lib::async
