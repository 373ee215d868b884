/*
 * Builds sleeping, periodic ticks and time-outs on the steady timer, a time-out being a race
 * between the operation and a sleep.
 */
#include "support/timer.hpp"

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
  // With a period of 10 and a tick due at 0, running at 3 gives 10, on the old beat; running at 25
  // gives 35.
  next_ = due + period_;
  // Late by a full period or more: skip what was missed.
  if (next_ <= now) next_ = now + period_;
}

void Interval::reset() { next_ = Clock::now() + period_; }

Awaitable<bool> with_timeout(Duration d, Awaitable<void> op) {
  auto limit = sleep_for(d);
  const std::size_t winner = co_await first_of(std::move(op), std::move(limit));
  // Index 0 is op, the first argument.
  co_return winner == 0;
}
}  // namespace node_lib::async
