// The cancel registries alone: entries, cancels, the teardown's sweep and the removal of every entry
// on every path of a request.
#include "agent/cancel_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;

// Each call awaited into a named local (g++ 12 mishandles awaits inside conditions).
async::Awaitable<bool> inserted(CancelRegistry registry, std::string id, async::CancelFlag flag) {
  // The registry comes in as a copy, yet callers see the new entry in their own: copies share
  // their entries. The flag is moved in, so the caller keeps only the receiver it subscribed
  // before.
  auto inserting = registry.insert(std::move(id), std::move(flag));
  const bool done = co_await std::move(inserting);
  co_return done;
}
async::Awaitable<bool> cancelled(CancelRegistry registry, std::string id) {
  auto cancelling = registry.cancel(std::move(id));
  const bool found = co_await std::move(cancelling);
  co_return found;
}

// Follows two entries whose ids differ only in case through insert, cancel, replace and remove,
// reading the effect from the receivers.
TEST(CancelRegistry, KeepsOneEntryPerIdComparedByteForByteAndCancelsOnlyItsFlag) {
  const auto body = []() -> async::Awaitable<void> {
    CancelRegistry registry;
    async::CancelFlag first, other, again;
    // Subscribed now, because the flags are moved away below and cannot be reached afterwards.
    async::CancelReceiver first_rx = first.subscribe(), other_rx = other.subscribe(), again_rx = again.subscribe();
    const std::string a = "a", upper_a = "A", a_blank = "a ", missing = "missing";
    const bool first_in = co_await inserted(registry, a, std::move(first));
    const bool other_in = co_await inserted(registry, upper_a, std::move(other));
    const bool again_in = co_await inserted(registry, a, std::move(again));
    // EXPECT is used throughout the coroutine, since a failing ASSERT does a plain return, which a
    // coroutine may not contain.
    EXPECT_TRUE(first_in);
    EXPECT_TRUE(other_in);
    EXPECT_FALSE(again_in) << "a second request with the id is refused";
    EXPECT_EQ(registry.size(), 2u);
    const bool blank_found = co_await cancelled(registry, a_blank);
    const bool found = co_await cancelled(registry, a);
    const bool found_again = co_await cancelled(registry, a);
    EXPECT_FALSE(blank_found);
    EXPECT_TRUE(found);
    EXPECT_TRUE(found_again) << "a second cancel finds the entry still there";
    EXPECT_TRUE(first_rx.get());
    EXPECT_FALSE(async::is_cancelled(other_rx));
    EXPECT_EQ(registry.size(), 2u) << "a cancel leaves the entry for its request to remove";
    // A replaced entry's setting side is gone: its waiter counts that as a cancellation.
    async::CancelFlag newer;
    async::CancelReceiver newer_rx = newer.subscribe();
    auto replacing = registry.replace(upper_a, std::move(newer));
    co_await std::move(replacing);
    EXPECT_TRUE(async::is_cancelled(other_rx));
    // get() reads the value last written, while is_cancelled also counts a flag that is gone.
    // Cancelled with a value of false therefore shows that the entry was dropped and not set.
    EXPECT_FALSE(other_rx.get());
    EXPECT_FALSE(async::is_cancelled(newer_rx));
    auto removing = registry.remove(upper_a);
    co_await std::move(removing);
    EXPECT_TRUE(async::is_cancelled(newer_rx));
    auto removing_missing = registry.remove(missing);
    co_await std::move(removing_missing);
    // Of the two entries "A" was removed and "a" is left; removing an unknown id changed nothing.
    EXPECT_EQ(registry.size(), 1u);
    (void)again_rx;
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

TEST(CancelRegistry, TheSweepSetsEveryFlagRegistryByRegistryInTheOrderOfCreation) {
  const auto body = []() -> async::Awaitable<void> {
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    const std::string one = "one", two = "two";
    // Hold each registry in turn: the sweep has done every registry before it and none after.
    for (std::size_t k = 0; k < 8; ++k) {
      // New registries for each k, because the sweep leaves its entries in place and the same ids
      // would be refused in the next round.
      CancelRegistries all;
      // The order the sweep has to follow. A registry added to it belongs here as well, with the
      // array size and the total of 16 below adjusted.
      const std::array<CancelRegistry*, 8> order{&all.jobs, &all.graphs, &all.chats, &all.model_plans,
                                                 &all.talks, &all.asr, &all.ocr, &all.tools};
      std::vector<async::CancelReceiver> flags;
      for (CancelRegistry* registry : order) {
        for (const std::string& id : {one, two}) {
          async::CancelFlag flag;
          // Receivers are collected in the order of the sweep, two to a registry, so flag j
          // belongs to registry j / 2.
          flags.push_back(flag.subscribe());
          const bool in = co_await inserted(*registry, id, std::move(flag));
          EXPECT_TRUE(in);
        }
      }
      auto locking = order[k]->lock();
      // While this guard is held, the sweep cannot get past registry k.
      async::AsyncMutex::Guard held = co_await std::move(locking);
      auto sweep = all.cancel_all();  // runs on its own until it meets the held registry
      async::TaskHandle<void> sweeping = async::spawn_task(ex, std::move(sweep));
      // Gives the sweep time to reach the held lock; read at once, the flags before k might still
      // be unset.
      auto pausing = async::sleep_for(20ms);
      co_await std::move(pausing);
      for (std::size_t j = 0; j < flags.size(); ++j) {
        // For k = 3, flags 0 to 5 (registries 0, 1 and 2) must be set and flags 6 to 15 must not.
        EXPECT_EQ(flags[j].get(), j / 2 < k) << "registry " << k << ", flag " << j;
      }
      // Must come before the join, which would otherwise wait for a sweep that waits for this
      // guard.
      held.release();
      auto joining = sweeping.join();
      (void)co_await std::move(joining);
      for (const auto& flag : flags) EXPECT_TRUE(flag.get());
      EXPECT_EQ(all.size(), 16u) << "the sweep removes nothing";
    }
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

// How a request leaves its coroutine. `done` and `fails` return alike, `throws` unwinds,
// `cancelled` returns once its flag is set, and `aborted` sleeps on after that, so that only the
// group's shutdown ends it.
enum class Ending { done, fails, throws, cancelled, aborted };

// A request that registers under its id (or is refused as a duplicate), and ends as told.
async::Awaitable<void> request(CancelRegistries registries, std::string id, Ending ending) {
  CancelRegistry registry = registries.asr;
  async::CancelFlag flag;
  async::CancelReceiver cancel = flag.subscribe();
  const bool registered = co_await inserted(registry, id, std::move(flag));
  // Leaves before a RegistryEntry exists: one made here would remove the entry of the first
  // request with this id, which is still running.
  if (!registered) co_return;
  // Nothing below removes the id by hand; this object's destruction does it on return, exception
  // and abort alike.
  RegistryEntry entry(registry, id);
  // Keeps the request registered for a moment, so that duplicates and cancels can meet it.
  co_await async::sleep_for(1ms);
  switch (ending) {
    case Ending::done:
    case Ending::fails:
      co_return;
    case Ending::throws:
      throw std::runtime_error("request broke");
    case Ending::cancelled:
    case Ending::aborted:
      co_await async::until_cancelled(std::move(cancel), async::DroppedSender::ignored);
      // Far longer than the test's deadline, so the request cannot end by itself.
      if (ending == Ending::aborted) co_await async::sleep_for(std::chrono::hours(1));
      co_return;
  }
}

async::Awaitable<void> cancel_message(CancelRegistries registries, std::string id) {
  // Lets the request register first. A cancel that comes too late or finds no entry is fine, so
  // the result is dropped.
  co_await async::sleep_for(1ms);
  (void)co_await cancelled(registries.asr, std::move(id));
}

// Mixes 400 requests on 150 ids with cancels, then tears down in the order of a sweep followed by
// the group's shutdown, and expects no entry to survive.
TEST(CancelRegistry, NoEntryIsLeftAfterAStormOfRequestsAndCancelsEndingEveryWay) {
  const auto body = []() -> async::Awaitable<void> {
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    CancelRegistries registries;
    async::TaskGroup tasks(ex);
    const std::array<Ending, 5> endings{Ending::done, Ending::fails, Ending::throws, Ending::cancelled,
                                        Ending::aborted};
    for (int i = 0; i < 400; ++i) {
      // Ids repeat, so duplicates are refused while the first runs.
      const std::string id = "asr-" + std::to_string(i % 150);
      // 150 is a multiple of both 5 and 3, so an id keeps its ending and is either sent a cancel
      // at each use or at none. "asr-7" throws for i = 7, 157 and 307; "asr-8" waits for a cancel
      // that none of these messages brings.
      tasks.spawn(request(registries, id, endings[i % endings.size()]));
      if (i % 3 == 0) tasks.spawn(cancel_message(registries, id));
    }
    co_await async::sleep_for(50ms);
    // Ids such as "asr-8" are still waiting here, which gives the sweep below something to do.
    EXPECT_GT(registries.size(), 0u) << "the storm left requests waiting for their cancel";
    auto sweeping = registries.cancel_all();
    co_await std::move(sweeping);  // the teardown: the cancelled ones end, the aborted ones do not
    // Waits up to 200 ms for the tasks to end and aborts those still running, which the false
    // result reports.
    auto ending = tasks.shutdown(200ms);
    const bool in_time = co_await std::move(ending);
    EXPECT_FALSE(in_time) << "some requests ignored the cancel and were aborted";
    EXPECT_EQ(tasks.size(), 0u);
    // The aborted requests never reached a co_return, so their entries went when their coroutines
    // were destroyed.
    EXPECT_EQ(registries.size(), 0u);
  };
  ASSERT_TRUE(run_async(body(), 20s));
}

}  // namespace
}  // namespace node_lib::agent
