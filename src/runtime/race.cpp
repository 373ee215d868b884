/*
 * Runs two waits side by side and reports which ended first. output_unless builds on first_of to
 * race a child's end against a stop condition; as first_of gives only an index, collect hands the
 * child's result over through a shared slot.
 */
#include "runtime/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace node_lib::ostrel::detail {

namespace asio = boost::asio;

async::Awaitable<std::size_t> first_of(async::Awaitable<void> a, async::Awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto first = asio::co_spawn(ex, std::move(a), asio::deferred);
  auto second = asio::co_spawn(ex, std::move(b), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
  // wait_for_one: the loser is cancelled, and has completed when the group completes.
  auto [order, error_a, error_b] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists the indices by completion, so {1, 0} means b ended first. The loser's exception is
  // dropped, as it is usually just the cancellation.
  const std::size_t winner = order[0];
  const std::exception_ptr& error = winner == 0 ? error_a : error_b;
  if (error) std::rethrow_exception(error);
  co_return winner;
}

namespace {
async::Awaitable<void> collect(child_process::Child* child,
                               std::shared_ptr<std::optional<Result<child_process::Output>>> out) {
  auto result = co_await child->wait_with_output();
  out->emplace(std::move(result));
}
}  // namespace

async::Awaitable<std::optional<Result<child_process::Output>>> output_unless(child_process::Child* child,
                                                                            async::Awaitable<void> stop) {
  auto out = std::make_shared<std::optional<Result<child_process::Output>>>();
  auto wait = collect(child, out);
  const std::size_t winner = co_await first_of(std::move(wait), std::move(stop));
  if (winner == 1) co_return std::nullopt;
  // Winner 0 without an exception means that collect reached its emplace, so the slot is filled
  // here.
  co_return std::move(*out);
}

}  // namespace node_lib::ostrel::detail
