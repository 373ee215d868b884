/*
 * Runs a list of coroutines side by side as one Asio parallel group, waits for the last to end,
 * then reports at most one failure.
 */
#include "support/join.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace node_lib::async {

namespace asio = boost::asio;

Awaitable<void> all_of(std::vector<Awaitable<void>> ops) {
  if (ops.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(ex, std::declval<Awaitable<void>>(), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(ops.size());
  // Deferred: nothing runs yet; the members start when the group is awaited below.
  for (Awaitable<void>& op : ops) spawned.push_back(asio::co_spawn(ex, std::move(op), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(spawned));
  // wait_for_all: a member that fails does not cancel the others; cancelling the caller does.
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // `errors` follows the order of `ops`, not of completion: if ops 0 and 2 both fail, op 0's
  // exception is thrown even when op 2 failed sooner.
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace node_lib::async
