// When the allocator's free memory is given back: after a large message's handling has ended, never
// after a small one's.
#include "agent/memory_give_back.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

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
    EXPECT_TRUE(calls->task_ended);
    EXPECT_EQ(calls->releases.load(), c.releases);
    EXPECT_FALSE(calls->released_before_the_end);
  }
}

}  // namespace
}  // namespace node_lib::agent
