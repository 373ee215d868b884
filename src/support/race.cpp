/*
 * Runs two coroutines as one parallel group and reads the winner, and whose exception matters,
 * from the order in which they completed.
 */
#include "support/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace node_lib::async {

namespace asio = boost::asio;

Awaitable<std::size_t> first_of(Awaitable<void> a, Awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  // Deferred, so neither coroutine starts until the group is awaited, which launches both
  // together.
  auto first = asio::co_spawn(ex, std::move(a), asio::deferred);
  auto second = asio::co_spawn(ex, std::move(b), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
  // wait_for_one: the loser is cancelled, and has completed when the group completes.
  auto [order, error_a, error_b] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The order lists indexes by completion, so {1, 0} means b ended first.
  const std::size_t winner = order[0];
  const std::exception_ptr& error = winner == 0 ? error_a : error_b;
  if (error) std::rethrow_exception(error);
  co_return winner;
}

}  // namespace node_lib::async
