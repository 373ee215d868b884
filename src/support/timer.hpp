// Sleep, interval and time-out helpers on steady time. Every wait honours cancellation (throws
// system_error(operation_aborted)).
#pragma once

#include "support/executor.hpp"
#include "support/race.hpp"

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

// The value of `op`, or nothing when `d` passes first; the inner wait is then cancelled and has
// ended before this returns. Exceptions of `op` propagate.
template <typename T>
Awaitable<std::optional<T>> with_timeout(Duration d, Awaitable<T> op) {
  auto limit = sleep_for(d);
  auto out = co_await value_unless(std::move(op), std::move(limit));
  co_return out;
}

// True when `op` ended within `d`; false after the time-out (and `op` cancelled).
Awaitable<bool> with_timeout(Duration d, Awaitable<void> op);

}  // namespace node_lib::async
