/*
 * Lets callers that ask while a round is pending share its outcome through one watch. The first
 * caller to find no builder is told to become it; the builder takes the pending round with
 * `take_next`, and later callers open the next one.
 */
#include "agent/inventory_rounds.hpp"

#include <utility>

#include "agent/device_request.hpp"

namespace node_lib::agent {

InventoryRounds::Joined InventoryRounds::join() {
  if (!next_) {
    auto [outcome, answer] = async::make_watch<std::optional<Status>>(std::nullopt);
    next_.emplace(std::move(outcome));
    next_answer_ = std::move(answer);
  }
  // Reads the builder flag before it is set below, so only the caller that found none gets true.
  Joined joined{next_answer_, !builder_};
  builder_ = true;
  return joined;
}

std::optional<InventoryRounds::Outcome> InventoryRounds::take_next() {
  std::optional<Outcome> next = std::move(next_);
  // A moved-from optional still counts as holding a value; without the reset `join` would not open
  // a new round.
  next_.reset();
  next_answer_ = Answer();
  return next;
}

void InventoryRounds::builder_gone() {
  // Drops the setting side of a round not yet taken, so its waiters end with the error in
  // `answer_of` instead of waiting on.
  next_.reset();
  next_answer_ = Answer();
  builder_ = false;
}

async::Awaitable<Status> answer_of(InventoryRounds::Answer answer) {
  auto is_set = [](const std::optional<Status>& outcome) { return outcome.has_value(); };
  auto waiting = answer.wait_for(is_set);
  std::optional<std::optional<Status>> got = co_await std::move(waiting);
  if (!got) co_return Error(kWriterQueueClosed);
  co_return std::move(**got);
}

}  // namespace node_lib::agent
