#include "support/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace node_lib::async {

namespace asio = boost::asio;

Awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_for(Duration d) { return sleep_until(Clock::now() + d); }

Interval::Interval(Duration period, bool first_at_once)
    : period_(period), next_(first_at_once ? Clock::now() : Clock::now() + period) {}

Awaitable<void> Interval::tick() {
  const auto due = next_;
  if (due > Clock::now()) co_await sleep_until(due);
  const auto now = Clock::now();
  next_ = due + period_;
  // Late by a full period or more: skip what was missed.
  if (next_ <= now) next_ = now + period_;
}

void Interval::reset() { next_ = Clock::now() + period_; }

namespace detail {

Awaitable<bool> race_timeout(Duration d, Awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto work = asio::co_spawn(ex, std::move(op), asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(work), std::move(wait));
  // wait_for_one: the loser is cancelled and has completed when the group completes.
  auto [order, error, timer_ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail
}  // namespace node_lib::async
