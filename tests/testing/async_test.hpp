// Runs an awaitable on a fresh io_context with a deadline; a test that would hang fails instead.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace node_test {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kDefaultDeadline{20};

// Records a failure when the coroutine did not finish or threw; true when it finished cleanly.
bool check_finished(bool done, const std::exception_ptr& error, std::chrono::milliseconds deadline);

template <typename T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// Returns the awaitable's value (or true for a void awaitable), or nothing (false) after recording a
// test failure: deadline passed or the coroutine threw. The io_context, and with it every frame still
// suspended, is destroyed on return.
template <typename T>
std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> run_async(
    asio::awaitable<T> task, std::chrono::milliseconds deadline = kDefaultDeadline) {
  asio::io_context ctx;
  bool done = false;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    ctx.run_for(deadline);
    return check_finished(done, error, deadline);
  } else {
    std::optional<T> result;
    // Through an optional, so that T (a Result<...>, say) need not be default-constructible.
    auto wrapped = wrap_optional(std::move(task));
    asio::co_spawn(ctx, std::move(wrapped), [&](std::exception_ptr e, std::optional<T> v) {
      done = true;
      error = e;
      if (!e) result = std::move(v);
    });
    ctx.run_for(deadline);
    if (!check_finished(done, error, deadline)) return std::nullopt;
    return result;
  }
}

}  // namespace node_test
