// Releases handed to the main thread: from another thread they run on the thread that owns the main
// context, at its next iteration; on that thread itself, at once.
#include "shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace node_lib::shell {
namespace {

struct Released {
  std::atomic<int> count{0};
  std::thread::id on;
};

gboolean note_release(gpointer data) {
  auto* released = static_cast<Released*>(data);
  released->on = std::this_thread::get_id();
  ++released->count;
  return G_SOURCE_REMOVE;
}

TEST(ReleaseOnMain, ALastReferenceDroppedOnAnotherThreadIsReleasedOnTheMainThread) {
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main)) << "this thread stands for the main thread";
  Released released;
  std::thread node_thread([&] { release_on_main(&released, note_release); });
  node_thread.join();
  EXPECT_EQ(released.count, 0) << "released on the thread that dropped it";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (released.count == 0 && std::chrono::steady_clock::now() < end) g_main_context_iteration(main, FALSE);
  EXPECT_EQ(released.count, 1);
  EXPECT_EQ(released.on, std::this_thread::get_id());

  release_on_main(&released, note_release);
  EXPECT_EQ(released.count, 2) << "on the main thread itself, at once";
  g_main_context_release(main);
}

}  // namespace
}  // namespace node_lib::shell
