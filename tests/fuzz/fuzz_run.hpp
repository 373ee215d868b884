// Runs one coroutine of a fuzz input within a time limit: a hang is a failure like a crash.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

namespace node_fuzz {

// One io_context for every input: a fresh one per input would start (and join) its resolver thread
// each time, which costs more than the input itself.
template <typename T>
T run_bounded(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  static boost::asio::io_context ctx;
  ctx.restart();
  std::optional<T> result;
  auto wrapped = [](boost::asio::awaitable<T> t, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(ctx, wrapped(std::move(task), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && std::chrono::steady_clock::now() < deadline) ctx.run_one_until(deadline);
  if (!result) {
    std::fprintf(stderr, "fuzz input did not finish within its time limit\n");
    __builtin_trap();
  }
  return std::move(*result);
}

}  // namespace node_fuzz
