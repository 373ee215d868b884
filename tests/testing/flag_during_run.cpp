/*
 * Suspends the test's coroutine between looks at a loopback server's recorded requests.
 */
#include "testing/flag_during_run.hpp"

#include "support/timer.hpp"

namespace node_test {

node_lib::async::Awaitable<bool> requests_arrive(const LoopbackHttpServer* server, std::size_t count,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is read before the clock, so requests already there succeed even with a zero limit.
  while (server->requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await node_lib::async::sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

}  // namespace node_test
