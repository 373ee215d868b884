/*
 * Exercises spawned tasks, task groups, the semaphore and the async mutex, mainly for what happens
 * when work is aborted, dropped or timed out. Each scenario is a coroutine that run_async drives,
 * with short sleeps letting spawned tasks reach a known wait before the next step. Shared flags
 * and counters, set by destructors inside the tasks, show whether a coroutine frame was really
 * unwound. They are held by shared_ptr, so they stay readable after the task is gone.
 */
#include "support/task.hpp"

#include "support/async_mutex.hpp"
#include "support/cancel_flag.hpp"
#include "testing/async_test.hpp"
#include "testing/destroy_flag.hpp"
#include "support/executor.hpp"
#include "support/queue.hpp"
#include "support/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace node_lib::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using node_test::SetOnDestroy;

// Holds the mutex and waits forever; records its unwinding.
Awaitable<void> hold_and_hang(AsyncMutex& m, std::shared_ptr<bool> unwound,
                              std::shared_ptr<bool> holding) {
  // Built before the lock, so unwinding in reverse order releases the mutex first and records the
  // unwinding last.
  SetOnDestroy guard{std::move(unwound)};
  auto lock = co_await m.lock();
  *holding = true;
  co_await sleep_for(1h);
}

Awaitable<void> abort_releases_what_the_task_held() {
  auto ex = co_await asio::this_coro::executor;
  AsyncMutex m;
  auto unwound = std::make_shared<bool>(false);
  auto holding = std::make_shared<bool>(false);
  auto task = spawn_task(ex, hold_and_hang(m, unwound, holding));
  // Lets the task take the lock and reach its long sleep, so that the abort hits a task that is
  // holding something.
  co_await sleep_for(2ms);
  EXPECT_TRUE(*holding);
  EXPECT_TRUE(m.is_locked());
  task.abort();
  // The checks below rely on join() returning only after the task has unwound, not merely after
  // the abort was requested.
  auto r = co_await task.join();
  EXPECT_FALSE(r.ok());
  if (!r) {
    EXPECT_EQ(r.error().message(), "task was aborted");
  }
  EXPECT_TRUE(*unwound);
  EXPECT_FALSE(m.is_locked());
  // The lock taken here is a temporary and is released at the end of the statement.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Task, AbortRunsDestructorsAndReleasesWhatItHeld) {
  EXPECT_TRUE(node_test::run_async(abort_releases_what_the_task_held()));
}

Awaitable<int> value_after(Duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

Awaitable<int> throws_logic_error() {
  co_await sleep_for(1ms);
  throw std::logic_error("boom");
}

Awaitable<void> join_outcomes() {
  auto ex = co_await asio::this_coro::executor;
  auto ok = spawn_task(ex, value_after(1ms, 42));
  auto r = co_await ok.join();
  EXPECT_TRUE(r.ok() && *r == 42);

  auto bad = spawn_task(ex, throws_logic_error());
  auto e = co_await bad.join();
  // The exception's text is carried after a fixed prefix. The empty string stands in on success,
  // so an unexpected value fails the comparison instead of reading an error that is not there.
  EXPECT_EQ(e.ok() ? "" : e.error().message(), "task failed: boom");

  // Aborted before it ever ran: it stops at its first wait.
  auto early = spawn_task(ex, value_after(1h, 1));
  early.abort();
  auto a = co_await early.join();
  EXPECT_EQ(a.ok() ? "" : a.error().message(), "task was aborted");

  // Dropping the handle aborts; detaching lets the task run on.
  auto dropped_unwound = std::make_shared<bool>(false);
  {
    auto t = spawn_task(ex, [](std::shared_ptr<bool> f) -> Awaitable<void> {
      SetOnDestroy g{std::move(f)};
      co_await sleep_for(1h);
    }(dropped_unwound));
    // Lets the task build its guard and start the long sleep before the handle dies at the end of
    // this block.
    co_await sleep_for(1ms);
  }
  auto [tx, rx] = make_unbounded_queue<int>();
  {
    auto t = spawn_task(ex, [](UnboundedSender<int> s) -> Awaitable<void> {
      co_await sleep_for(2ms);
      s.send(5);
    }(tx));
    t.detach();
  }
  // Leaves the detached task as the only sender. If it were aborted, the queue would end and the
  // receive would give an empty optional instead of hanging.
  tx.reset();
  EXPECT_EQ(co_await rx.receive(), 5);
  // Read only now because dropping the handle does not wait: the receive above took about 2 ms, in
  // which the dropped task could unwind.
  EXPECT_TRUE(*dropped_unwound);
}

TEST(Task, JoinReportsValueFailureAndAbort) { EXPECT_TRUE(node_test::run_async(join_outcomes())); }

struct Count {
  std::shared_ptr<std::atomic<int>> n;
  // Runs on a normal end and on an abort alike, so the counter tells how many task bodies are
  // gone. A copy of this object would count a second time.
  ~Count() { ++*n; }
};

// Ends when its flag is raised (as request tasks do when a session ends), or unwinds when aborted.
Awaitable<void> cooperative(CancelReceiver cancel, std::shared_ptr<std::atomic<int>> unwound) {
  Count count{std::move(unwound)};
  co_await until_cancelled(cancel);
}

// Ignores its flag: only an abort ends it.
Awaitable<void> stuck(std::shared_ptr<std::atomic<int>> unwound) {
  Count count{std::move(unwound)};
  co_await sleep_for(1h);
}

Awaitable<void> group_shutdown() {
  auto ex = co_await asio::this_coro::executor;
  struct Case {
    int cooperative;
    int stuck;
    Duration grace;
    bool in_time;
  };
  const std::vector<Case> cases = {
      {2, 0, 10s, true},   // they end within the grace
      {1, 2, 20ms, false},  // two are stuck: aborted after the grace
      {0, 0, 10s, true},
  };
  for (const auto& c : cases) {
    // A fresh group, flag and counter for each case, so no count carries over from the one before.
    TaskGroup group(ex);
    CancelFlag flag;
    auto unwound = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < c.cooperative; ++i) group.spawn(cooperative(flag.subscribe(), unwound));
    for (int i = 0; i < c.stuck; ++i) group.spawn(stuck(unwound));
    EXPECT_EQ(group.size(), static_cast<std::size_t>(c.cooperative + c.stuck));
    // Raised before the shutdown, so cooperative tasks can end by themselves within the grace. In
    // the second case one does and two stay, so 20 ms pass, the result is false and all 3 are
    // still counted as unwound.
    flag.cancel();
    const bool in_time = co_await group.shutdown(c.grace);
    EXPECT_EQ(in_time, c.in_time);
    EXPECT_EQ(group.size(), 0u);
    // Read without any further wait: shutdown() must not return before the aborted tasks have
    // unwound too.
    EXPECT_EQ(unwound->load(), c.cooperative + c.stuck);
  }
  // Destroying a group aborts its members.
  auto unwound = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup group(ex);
    // A destructor cannot co_await, so the unwinding is not finished for certain when the block
    // ends, and the loop below polls for it.
    group.spawn(stuck(unwound));
    co_await sleep_for(1ms);
  }
  while (unwound->load() == 0) co_await sleep_for(1ms);
}

TEST(TaskGroup, ShutdownGivesAGraceThenAbortsAndWaits) {
  EXPECT_TRUE(node_test::run_async(group_shutdown()));
}

Awaitable<void> semaphore_order_and_cancellation() {
  auto ex = co_await asio::this_coro::executor;
  // With a single permit, held from the next line on, every later acquire has to queue.
  Semaphore sem(1);
  auto held = sem.try_acquire();
  EXPECT_TRUE(held.has_value());
  std::vector<int> order;
  auto waiter = [](Semaphore& s, std::vector<int>& out, int id) -> Awaitable<void> {
    auto p = co_await s.acquire();
    out.push_back(id);
    co_await sleep_for(1ms);
  };
  auto w1 = spawn_task(ex, waiter(sem, order, 1));
  // Puts waiter 1 in the queue ahead of the one that gives up, so the abandoned place lies between
  // waiter 1 and waiters 2 and 3.
  co_await sleep_for(1ms);
  // A waiter that gives up (time-out) leaves no permit behind and does not block the others.
  auto gives_up = sem.acquire();
  auto gave_up = co_await with_timeout(2ms, std::move(gives_up));
  EXPECT_FALSE(gave_up.has_value());
  auto w2 = spawn_task(ex, waiter(sem, order, 2));
  auto w3 = spawn_task(ex, waiter(sem, order, 3));
  co_await sleep_for(1ms);
  EXPECT_FALSE(sem.try_acquire().has_value());  // never overtakes a waiter
  // Returning the permit starts the chain: waiter 1 gets it, and each waiter passes it on when its
  // own permit is destroyed.
  held.reset();
  EXPECT_TRUE((co_await w1.join()).ok());
  EXPECT_TRUE((co_await w2.join()).ok());
  EXPECT_TRUE((co_await w3.join()).ok());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // A permit leaked by the timed-out waiter would leave 0 here, and one returned twice would leave
  // 2.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, ServesWaitersInArrivalOrderAndCancelledWaitersLeaveNoPermit) {
  EXPECT_TRUE(node_test::run_async(semaphore_order_and_cancellation()));
}

Awaitable<void> mutex_contention() {
  // Fifty tasks contend, each holding the lock across a wait: never two inside at once.
  auto ex = co_await asio::this_coro::executor;
  AsyncMutex m;
  int inside = 0, max_inside = 0, done = 0;
  TaskGroup group(ex);
  for (int i = 0; i < 50; ++i) {
    // State comes in as reference parameters, since the lambda object dies before the coroutine
    // ends. The referenced locals stay alive because join_all() is awaited below.
    group.spawn([](AsyncMutex& mu, int& in, int& mx, int& d) -> Awaitable<void> {
      for (int k = 0; k < 5; ++k) {
        auto g = co_await mu.lock();
        // Counts itself in before taking the maximum, so a second task inside would raise it to 2.
        mx = std::max(mx, ++in);
        co_await sleep_for(std::chrono::microseconds(50));
        --in;
      }
      // Reached only after all five rounds, so a final count of 50 means that 250 lock and release
      // pairs went through.
      ++d;
    }(m, inside, max_inside, done));
  }
  co_await group.join_all();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(done, 50);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, OneHolderAtATime) { EXPECT_TRUE(node_test::run_async(mutex_contention())); }

}  // namespace
}  // namespace node_lib::async
