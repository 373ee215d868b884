// Writing a request's cancel flag while its run is under way, from inside a coroutine test.
#pragma once

#include "fakes/loopback_http_server.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace node_test {

// Polls every 10 ms until `server` has received `count` requests; false when that takes over `limit`.
node_lib::async::Awaitable<bool> requests_arrive(const LoopbackHttpServer* server, std::size_t count,
                                                 std::chrono::milliseconds limit);

// Runs `run` in a task of its own, writes `value` to `flag` once `ready` ends (a test failure when it
// ends false) and returns what the run returns.
template <class T>
node_lib::async::Awaitable<node_lib::Result<T>> write_flag_when(node_lib::async::Awaitable<node_lib::Result<T>> run,
                                                                node_lib::async::Awaitable<bool> ready,
                                                                node_lib::async::CancelFlag* flag, bool value) {
  auto handle = node_lib::async::spawn_task(co_await boost::asio::this_coro::executor, std::move(run));
  const bool started = co_await std::move(ready);
  EXPECT_TRUE(started) << "the run never reached the point to write the flag at";
  flag->set(value);
  auto joined = co_await handle.join();
  if (!joined) co_return std::move(joined).error();
  co_return std::move(*joined);
}

}  // namespace node_test
