// The relay's inventory requests through the dispatcher, with a collector the test lets finish one
// build at a time and an outbox it drains: no WebSocket, no runtime.
#include "agent/inventory_rounds.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/dispatch.hpp"
#include "agent/request_tasks.hpp"
#include "agent/session_context.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"
#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;

const std::string kRequest = R"({"type":"inventory_request"})";

// Builds that each end only once the test has let that many end; counts the builds begun.
struct HeldBuilds {
  // A count, not a signal: an end allowed before its build has begun is kept and takes effect when
  // that build starts to wait.
  async::WatchSender<std::size_t> let_end = async::make_watch<std::size_t>(0).first;
  std::shared_ptr<std::size_t> begun = std::make_shared<std::size_t>(0);

  InventoryCollector collector() {
    return [rx = let_end.subscribe(), begun = begun](runtime::Runtime,
                                                    std::vector<std::string> models) -> async::Awaitable<NodeInventory> {
      // Builds are numbered from 1 in the order they begin. After one end_one() the count is 1, so
      // build 1 may end while build 2 goes on waiting, as 1 >= 2 is false.
      const std::size_t mine = ++*begun;
      auto allowed = [mine](std::size_t n) { return n >= mine; };
      // The closure's receiver is const here, so the build waits on a copy of its own.
      async::WatchReceiver<std::size_t> watching = rx;
      auto waiting = watching.wait_for(allowed);
      (void)co_await std::move(waiting);
      co_return fallback_inventory(models);
    };
  }
  void end_one() {
    let_end.send_modify([](std::size_t& n) { ++n; });
  }
};

class InventoryRequests : public ::testing::Test {
 protected:
  // A session context on the calling coroutine's executor, its request tasks logging nothing.
  async::Awaitable<SharedContext> session(Outbox outbox) {
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    SessionContext c;
    c.outbox = std::move(outbox);
    // The collector ignores the runtime it is given, so this path is not run.
    c.runtime = runtime::Runtime::pinned("/nonexistent/ostrel");
    c.collect_inventory = builds_.collector();
    // The builder runs in this set, so shutdown() on it stops a build or shows that none is left.
    c.tasks = std::make_shared<RequestTasks>(ex, [](std::string) {});
    co_return share(std::move(c));
  }

  // One request, as a task of its own.
  static async::Awaitable<async::TaskHandle<Status>> request(SharedContext s) {
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    // kRequest has static storage, so it outlives the task whatever the handler keeps of it.
    co_return async::spawn_task(ex, handle_server_message(std::move(s), kRequest));
  }

  static std::string text_of(const Status& st) { return st.ok() ? "success" : st.error().message(); }

  static async::Awaitable<void> turn() {
    // Gives the spawned coroutines time to run until they wait. The checks that nothing further
    // has begun rest on this pause.
    auto pause = async::sleep_for(20ms);
    co_await std::move(pause);
  }

  static async::Awaitable<Status> outcome(async::TaskHandle<Status>& task) {
    auto joining = task.join();
    Result<Status> joined = co_await std::move(joining);
    // A task that was stopped has no Status of its own; its join error is returned instead, so
    // callers check one value.
    if (!joined) co_return std::move(joined).error();
    co_return std::move(*joined);
  }

  HeldBuilds builds_;
};

TEST_F(InventoryRequests, RequestsThatComeWhileABuildRunsWaitForTheNextWhichAnswersThemAllWithOneUpdate) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    SharedContext s = co_await session(outbox);
    auto first = co_await request(s);
    co_await turn();
    EXPECT_EQ(*builds_.begun, 1u);
    std::vector<async::TaskHandle<Status>> later;
    // The three arrive while build 1 is held, so none of them may use its result.
    for (int i = 0; i < 3; ++i) later.push_back(co_await request(s));
    co_await turn();
    EXPECT_EQ(*builds_.begun, 1u) << "nothing more runs beside the build";

    builds_.end_one();
    const Status answered = co_await outcome(first);
    EXPECT_TRUE(answered.ok());
    co_await turn();
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(*builds_.begun, 2u) << "one build for the three that waited";
    for (const auto& t : later) EXPECT_FALSE(t.is_finished()) << "busy until their own update is queued";
    auto another = co_await request(s);  // comes while the second build runs: waits for a third

    builds_.end_one();
    for (auto& t : later) {
      const Status st = co_await outcome(t);
      EXPECT_TRUE(st.ok());
    }
    EXPECT_EQ(queue.size(), 2u);
    // Allowed without waiting for build 3 to begin; whichever comes first, it finds the count at 3
    // and ends.
    builds_.end_one();
    const Status last = co_await outcome(another);
    EXPECT_TRUE(last.ok());
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(*builds_.begun, 3u);
    // Five requests have led to three updates: one for the first, one for the three that waited
    // together, one for the last.
    for (int i = 0; i < 3; ++i) {
      const std::string text = queue.try_receive().value_or("");
      EXPECT_NE(text.find(R"("type":"inventory_update")"), std::string::npos) << text;
    }
    auto ending = s->tasks->shutdown(1s);
    const bool in_time = co_await std::move(ending);
    EXPECT_TRUE(in_time) << "no builder is left over";
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

TEST_F(InventoryRequests, WhenTheQueueClosesFirstTheRunningAndTheWaitingRequestsFailWithItsError) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    SharedContext s = co_await session(outbox);
    // Drops the test's own handle on the outbox; the session keeps its copy.
    outbox.reset();
    auto first = co_await request(s);
    co_await turn();
    auto waiting = co_await request(s);
    co_await turn();
    queue.close();
    // The build is let go after the queue has closed, so it finishes well and its update is what
    // cannot be delivered.
    builds_.end_one();
    const Status built = co_await outcome(first);
    const Status waited = co_await outcome(waiting);
    EXPECT_EQ(text_of(built), "relay writer queue is closed");
    EXPECT_EQ(text_of(waited), "relay writer queue is closed");
    EXPECT_EQ(*builds_.begun, 1u) << "no build for an answer nobody can get";
    EXPECT_EQ(queue.size(), 0u);
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

TEST_F(InventoryRequests, ABuildStoppedByTheTeardownLeavesNoRequestWaitingAndTheNextStartsAfresh) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    SharedContext s = co_await session(outbox);
    auto first = co_await request(s);
    co_await turn();
    auto waiting = co_await request(s);
    co_await turn();
    // The requests run outside the task set here, so only the builder is stopped.
    auto stopping = s->tasks->shutdown(0ms);
    (void)co_await std::move(stopping);
    // Both joins return although build 1 was not allowed to end: stopping the builder has to
    // release the request that waited for a later round as well.
    const Status built = co_await outcome(first);
    const Status waited = co_await outcome(waiting);
    EXPECT_FALSE(built.ok()) << "stopped with its task";
    EXPECT_EQ(text_of(waited), "relay writer queue is closed");

    auto again = co_await request(s);
    co_await turn();
    EXPECT_EQ(*builds_.begun, 2u) << "a new builder";
    builds_.end_one();
    // The stopped build used up number 1 without an end, so the new one is number 2 and needs the
    // count at 2.
    builds_.end_one();
    const Status answered = co_await outcome(again);
    EXPECT_TRUE(answered.ok());
    EXPECT_EQ(queue.size(), 1u);
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

}  // namespace
}  // namespace node_lib::agent
