// run_async for coroutines that return a Result (which has no default value).
#pragma once

#include <optional>
#include <utility>

#include "support/async_test.hpp"
#include "support/result.hpp"

namespace node_test {

namespace detail {
template <typename T>
asio::awaitable<std::optional<node_lib::Result<T>>> boxed_result(asio::awaitable<node_lib::Result<T>> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// The coroutine's result; an error reading "did not finish" (with a recorded test failure) when it
// hung or threw.
template <typename T>
node_lib::Result<T> run_result(asio::awaitable<node_lib::Result<T>> task,
                               std::chrono::milliseconds deadline = kDefaultDeadline) {
  std::optional<std::optional<node_lib::Result<T>>> got = run_async(detail::boxed_result(std::move(task)), deadline);
  if (!got || !*got) return node_lib::Error("did not finish");
  return std::move(**got);
}

}  // namespace node_test
