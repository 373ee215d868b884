// Sleep, interval and time-out helpers on steady time. Every wait honours cancellation (throws
// system_error(operation_aborted)).
#pragma once

#include "support/executor.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace node_lib::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

Awaitable<void> sleep_for(Duration d);
Awaitable<void> sleep_until(Clock::time_point t);

// Ticks every `period`; the first tick comes at once when `first_at_once`, else after one period.
// A tick that is late (the owner was busy) fires at once and the following ones keep to the period
// from then on: missed ticks are skipped, never delivered in a burst.
class Interval {
 public:
  Interval(Duration period, bool first_at_once = true);
  Awaitable<void> tick();
  // The next tick comes one full period from now.
  void reset();
  Duration period() const { return period_; }

 private:
  Duration period_;
  Clock::time_point next_;
};

namespace detail {
// Runs `op` against a timer: true when `op` ended first (its exception, if any, is rethrown), false
// when the time ran out, in which case `op` has been cancelled and has ended.
Awaitable<bool> race_timeout(Duration d, Awaitable<void> op);

template <typename T>
Awaitable<void> store_result(std::shared_ptr<std::optional<T>> out, Awaitable<T> op) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// The value of `op`, or nothing when `d` passes first; the inner wait is then cancelled and has
// ended before this returns. Exceptions of `op` propagate.
template <typename T>
Awaitable<std::optional<T>> with_timeout(Duration d, Awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto inner = detail::store_result<T>(out, std::move(op));
  const bool finished = co_await detail::race_timeout(d, std::move(inner));
  if (!finished) co_return std::nullopt;
  co_return std::move(*out);
}

// True when `op` ended within `d`; false after the time-out (and `op` cancelled).
inline Awaitable<bool> with_timeout(Duration d, Awaitable<void> op) {
  return detail::race_timeout(d, std::move(op));
}

}  // namespace node_lib::async
