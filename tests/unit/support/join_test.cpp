// Waiting for several waits at once.
#include "support/join.hpp"

#include "support/race.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"
#include "testing/destroy_flag.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace node_lib::async {
namespace {

using namespace std::chrono_literals;

// Ends once `flag` reads true; bounded, so a run that never sets it fails instead of hanging.
Awaitable<void> wait_for(std::shared_ptr<bool> flag, std::shared_ptr<int> order, int mark) {
  // About two seconds of polling at least, after which the loop gives up. A wait that gives up
  // leaves `order` alone, so the test's check on it fails.
  for (int i = 0; i < 2000 && !*flag; ++i) co_await sleep_for(1ms);
  // Marks are appended as decimal digits: from 0, mark 1 gives 1 and then mark 2 gives 12.
  if (*flag) *order = *order * 10 + mark;
}

Awaitable<void> set_after(std::shared_ptr<bool> flag, Duration d) {
  co_await sleep_for(d);
  *flag = true;
}

TEST(AllOf, RunsEveryWaitAtTheSameTime) {
  auto flag = std::make_shared<bool>(false);
  auto order = std::make_shared<int>(0);
  // The pointers are parameters and not captures, because a coroutine copies its parameters into
  // its frame while captures stay in the lambda object.
  auto body = [](std::shared_ptr<bool> f, std::shared_ptr<int> o) -> Awaitable<void> {
    std::vector<Awaitable<void>> ops;
    // The first waits for the last: only a join that runs them together ends.
    ops.push_back(wait_for(f, o, 1));
    ops.push_back(wait_for(f, o, 2));
    ops.push_back(set_after(f, 20ms));
    co_await all_of(std::move(ops));
  };
  ASSERT_TRUE(node_test::run_async(body(flag, order)));
  EXPECT_TRUE(*flag);
  // Both waits poll on their own timers, so either may see the flag first; what counts is that
  // both ended.
  EXPECT_TRUE(*order == 12 || *order == 21) << *order;
}

TEST(AllOf, EmptyListEndsAtOnce) {
  EXPECT_TRUE(node_test::run_async(all_of({})));
}

Awaitable<void> hold(std::shared_ptr<bool> destroyed) {
  // The guard lives in the coroutine's frame and marks the flag when that frame is left or
  // destroyed. The sleep is far longer than the test's limit, so the flag can only be set by
  // cancelling.
  node_test::SetOnDestroy guard{std::move(destroyed)};
  co_await sleep_for(60s);
}

TEST(AllOf, CancellingTheJoinEndsEveryWait) {
  auto a = std::make_shared<bool>(false);
  auto b = std::make_shared<bool>(false);
  auto body = [](std::shared_ptr<bool> x, std::shared_ptr<bool> y) -> Awaitable<std::size_t> {
    std::vector<Awaitable<void>> ops;
    ops.push_back(hold(x));
    ops.push_back(hold(y));
    auto joined = all_of(std::move(ops));
    auto limit = sleep_for(20ms);
    // The result is the index of the wait that ended first: 0 would be the join, 1 is the 20 ms
    // timer.
    const std::size_t winner = co_await first_of(std::move(joined), std::move(limit));
    co_return winner;
  };
  EXPECT_EQ(node_test::run_async(body(a, b), 5s), 1u);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
}

Awaitable<void> fail_after(Duration d) {
  co_await sleep_for(d);
  throw std::runtime_error("member failed");
}

TEST(AllOf, AFailureIsRethrownAfterEveryWaitEnded) {
  auto flag = std::make_shared<bool>(false);
  auto body = [](std::shared_ptr<bool> f) -> Awaitable<std::string> {
    std::vector<Awaitable<void>> ops;
    ops.push_back(fail_after(1ms));
    // This wait ends well after the failure at 1 ms. If the join rethrew at once, the flag checked
    // at the end would still be false.
    ops.push_back(set_after(f, 30ms));
    try {
      co_await all_of(std::move(ops));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no failure");
  };
  EXPECT_EQ(node_test::run_async(body(flag)), "member failed");
  EXPECT_TRUE(*flag);
}

}  // namespace
}  // namespace node_lib::async
