// run_async for coroutines that return a Result (which has no default value).
#pragma once

#include <optional>
#include <utility>

#include "testing/async_test.hpp"
#include "support/result.hpp"

namespace node_test {

// The coroutine's result; an error reading "did not finish" (with a recorded test failure) when it
// hung or threw.
template <typename T>
node_lib::Result<T> run_result(asio::awaitable<node_lib::Result<T>> task,
                               std::chrono::milliseconds deadline = kDefaultDeadline) {
  std::optional<node_lib::Result<T>> got = run_async(std::move(task), deadline);
  if (!got) return node_lib::Error("did not finish");
  return std::move(*got);
}

}  // namespace node_test
