/*
 * Polls for a path every 10 ms, sleeping on the executor in between; a check that fails with an
 * error counts as absent.
 */
#include "testing/file_appears.hpp"

namespace node_test {

node_lib::async::Awaitable<void> file_appears(std::filesystem::path path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!std::filesystem::exists(path, ec) && std::chrono::steady_clock::now() < deadline)
    co_await node_lib::async::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace node_test
