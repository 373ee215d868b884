// When the allocator's free memory is given back: after a large message's handling has ended, never
// after a small one's, and without the handling waiting for the blocking pool.
#include "agent/memory_give_back.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "support/cancel_flag.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"
#include "testing/pool_hold.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;

struct Calls {
  std::atomic<bool> task_ended = false;
  std::atomic<int> releases = 0;
  std::atomic<bool> released_before_the_end = false;
};

async::Awaitable<void> handling(std::shared_ptr<Calls> calls) {
  calls->task_ended = true;
  co_return;
}

TEST(MemoryGiveBack, OnlyALargeMessageGivesBackAndOnlyOnceItsHandlingHasEnded) {
  struct Case {
    std::size_t bytes;
    int releases;
  };
  const Case cases[] = {
      {0, 0}, {64u << 10, 0}, {kLargeMessageBytes - 1, 0}, {kLargeMessageBytes, 1}, {16u << 20, 1}, {64u << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_large_message(c.bytes), c.releases == 1);
    auto calls = std::make_shared<Calls>();
    auto release = [calls] {
      if (!calls->task_ended) calls->released_before_the_end = true;
      calls->releases.fetch_add(1);
    };
    ASSERT_TRUE(node_test::run_async(then_give_back(handling(calls), c.bytes, release)));
    ASSERT_TRUE(async::wait_for_blocking_pool(10s));
    EXPECT_TRUE(calls->task_ended);
    EXPECT_EQ(calls->releases.load(), c.releases);
    EXPECT_FALSE(calls->released_before_the_end);
  }
}

// The pool busy for long (a bundle being hashed, say): the reading loop goes on at once after each
// large message, and the give-backs they ask for wait there as one.
TEST(MemoryGiveBack, ALargeMessageDoesNotWaitForABusyPoolAndQueuesOneGiveBackAtATime) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  auto release = [releases] { releases->fetch_add(1); };
  node_test::BlockingPoolHold pool;
  pool.occupy();
  for (int i = 0; i < 20; ++i) {
    auto calls = std::make_shared<Calls>();
    ASSERT_TRUE(node_test::run_async(then_give_back(handling(calls), 16u << 20, release), 2s))
        << "large message " << i << " waited for the pool";
    EXPECT_TRUE(calls->task_ended);
  }
  EXPECT_EQ(releases->load(), 0) << "the pool is still held";
  pool.release();
  ASSERT_TRUE(async::wait_for_blocking_pool(10s));
  EXPECT_EQ(releases->load(), 1) << "twenty large messages, one give-back queued";
  // Once that one has begun, the next large message queues its own.
  auto calls = std::make_shared<Calls>();
  ASSERT_TRUE(node_test::run_async(then_give_back(handling(calls), 16u << 20, release), 2s));
  ASSERT_TRUE(async::wait_for_blocking_pool(10s));
  EXPECT_EQ(releases->load(), 2);
}

// Small requests alive at once (a flood of queued jobs): once the last of a crowd has ended, the
// memory goes back once; a handful leaves the allocator alone.
TEST(MemoryGiveBack, TheLastOfACrowdOfRequestsGivesBackOnce) {
  struct Case {
    std::size_t requests;
    int releases;
  };
  const Case cases[] = {{1, 0}, {kManyRequests - 1, 0}, {kManyRequests, 1}, {3 * kManyRequests, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requests);
    auto releases = std::make_shared<std::atomic<int>>(0);
    auto release = [releases] { releases->fetch_add(1); };
    auto crowd = std::make_shared<RequestCrowd>();
    const auto body = [&]() -> async::Awaitable<void> {
      const async::Executor ex = co_await boost::asio::this_coro::executor;
      async::CancelFlag go;
      std::vector<async::TaskHandle<void>> requests;
      for (std::size_t i = 0; i < c.requests; ++i) {
        auto waiting = async::until_cancelled(go.subscribe());
        requests.push_back(async::spawn_task(ex, then_give_back(std::move(waiting), 300, release, crowd)));
      }
      auto started = async::sleep_for(20ms);
      co_await std::move(started);
      EXPECT_EQ(crowd->alive, c.requests);
      go.cancel();
      for (auto& request : requests) {
        auto joining = request.join();
        (void)co_await std::move(joining);
      }
    };
    ASSERT_TRUE(node_test::run_async(body(), 10s));
    ASSERT_TRUE(async::wait_for_blocking_pool(10s));
    EXPECT_EQ(crowd->alive, 0u);
    EXPECT_EQ(releases->load(), c.releases);
  }
}

}  // namespace
}  // namespace node_lib::agent
