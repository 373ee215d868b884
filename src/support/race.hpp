// Racing two waits: the first to end decides, and the other is cancelled and has ended on return.
// Every time limit and cancel race in the node goes through here, but for a wait for a permit or a
// watched value unless a cancel flag rises: that takes one frame (`acquire_unless`, `wait_for_unless`),
// since much work may be queued that way at once.
#pragma once

#include "support/executor.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace node_lib::async {

// 0 when `a` ended first, 1 when `b` did; an exception of the winner is rethrown, the loser's is
// dropped. Both run on the caller's executor.
Awaitable<std::size_t> first_of(Awaitable<void> a, Awaitable<void> b);

namespace detail {
template <typename T>
Awaitable<void> store_into(std::shared_ptr<std::optional<T>> out, Awaitable<T> op) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// The value of `op`, or nothing when `stop` ends first (`op` has then been cancelled and ended).
template <typename T>
Awaitable<std::optional<T>> value_unless(Awaitable<T> op, Awaitable<void> stop) {
  auto out = std::make_shared<std::optional<T>>();
  auto inner = detail::store_into<T>(out, std::move(op));
  const std::size_t winner = co_await first_of(std::move(inner), std::move(stop));
  if (winner == 1) co_return std::nullopt;
  co_return std::move(*out);
}

}  // namespace node_lib::async
