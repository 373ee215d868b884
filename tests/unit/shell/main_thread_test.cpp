// Work handed to the main thread: from another thread it runs on the thread that owns the main
// context, at its next iteration, also when that thread does not hold the context at the moment; on
// that thread itself, at once.
#include "shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace node_lib::shell {
namespace {

struct Ran {
  std::atomic<int> count{0};
  std::thread::id on;
};

gboolean note_run(gpointer data) {
  auto* ran = static_cast<Ran*>(data);
  ran->on = std::this_thread::get_id();
  ++ran->count;
  return G_SOURCE_REMOVE;
}

// Iterates the default context on this thread until `ran` has run once more than `before` (bounded).
void iterate_until(const Ran& ran, int before) {
  GMainContext* main = g_main_context_default();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ran.count == before && std::chrono::steady_clock::now() < end) g_main_context_iteration(main, FALSE);
}

TEST(InvokeOnMain, WorkFromAnotherThreadRunsOnTheMainThreadAlsoWhileNoThreadHoldsTheContext) {
  GMainContext* main = g_main_context_default();
  for (const bool held : {true, false}) {
    // Held: the main thread in its loop; not held: between two iterations, or after its loop ended.
    SCOPED_TRACE(held ? "the main thread holds the context" : "no thread holds the context");
    if (held) ASSERT_TRUE(g_main_context_acquire(main));
    Ran ran;
    std::thread node_thread([&] { invoke_on_main(&ran, note_run); });
    node_thread.join();
    EXPECT_EQ(ran.count, 0) << "run on the thread that asked";
    iterate_until(ran, 0);
    EXPECT_EQ(ran.count, 1);
    EXPECT_EQ(ran.on, std::this_thread::get_id());
    if (held) {
      invoke_on_main(&ran, note_run);
      EXPECT_EQ(ran.count, 2) << "on the main thread itself, at once";
      g_main_context_release(main);
    }
  }
}

}  // namespace
}  // namespace node_lib::shell
