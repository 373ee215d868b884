/*
 * Polls for files and conditions from a coroutine, sleeping between checks so that other work on
 * the executor goes on. `file_appears` and `holds_within` give up at their limit.
 */
#include "testing/file_wait.hpp"

#include "support/timer.hpp"

namespace node_test {

node_lib::async::Awaitable<bool> file_appears(std::filesystem::path p, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await node_lib::async::sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

// Has no limit of its own, and neither has `after_file_exists`, which builds on it; the caller has
// to bound the wait.
node_lib::async::Awaitable<void> until_file_exists(std::filesystem::path p) {
  while (!std::filesystem::exists(p)) co_await node_lib::async::sleep_for(std::chrono::milliseconds(5));
}

node_lib::async::Awaitable<void> after_file_exists(std::filesystem::path p, std::chrono::milliseconds settle) {
  auto started = until_file_exists(std::move(p));
  co_await std::move(started);
  auto pause = node_lib::async::sleep_for(settle);
  co_await std::move(pause);
}

node_lib::async::Awaitable<bool> holds_within(std::function<bool()> done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so even a limit of zero gives the condition one try.
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto pause = node_lib::async::sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
}

}  // namespace node_test
