// A request's cancel flag: a watched boolean, false at first; true asks the request to stop. The
// setting side belongs to whoever may cancel (a registry); each waiter takes its own receiver. A
// setting side that is gone counts as cancellation unless the waiter says otherwise.
#pragma once

#include "support/watch.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace node_lib::async {

using CancelReceiver = WatchReceiver<bool>;

class CancelFlag {
 public:
  CancelFlag() : tx_(make_watch(false).first) {}

  void cancel() { tx_.send(true); }
  // Writes the flag (waking every receiver, also for false).
  void set(bool value) { tx_.send(value); }
  bool is_cancelled() const { return tx_.get(); }
  // A receiver that has seen the current value.
  CancelReceiver subscribe() const { return tx_.subscribe(); }

 private:
  WatchSender<bool> tx_;
};

// What a setting side that is gone means to a waiter: cancellation, or nothing (the flag can then
// never be raised, and the wait stays pending until it is itself cancelled).
enum class DroppedSender { cancels, ignored };

// Returns once the flag reads true, or its setting side is gone and `dropped` says that cancels; at
// once if that is already so. Writes of false keep it waiting.
Awaitable<void> until_cancelled(CancelReceiver rx, DroppedSender dropped = DroppedSender::cancels);

// True when the flag reads true or its setting side is gone.
bool is_cancelled(const CancelReceiver& rx);

// True when the flag reads true, or its setting side is gone and `dropped` says that cancels. An
// empty receiver (no flag at all) never counts.
bool counts_as_cancelled(const CancelReceiver& rx, DroppedSender dropped);

namespace detail {
// A waker parked on a cancel flag for the length of one wait, when the flag can still be written.
// Not `ready`: a write came meanwhile, so the waiter checks again before it waits.
class CancelPark {
 public:
  CancelPark(CancelReceiver& rx, const WakerPtr& w);
  bool ready() const { return !park_ || park_->parked(); }

 private:
  std::optional<WatchPark<bool>> park_;
};
}  // namespace detail

// The first value of `rx` that `pred` holds for (the current one first), marked seen; nothing when
// `cancel` counts as cancelled first (see `counts_as_cancelled`) or the writing side of `rx` is gone
// without such a value. One frame and one waker, however long it waits: no racing tasks.
template <typename T, typename Pred>
Awaitable<std::optional<T>> wait_for_unless(WatchReceiver<T>& rx, Pred pred, CancelReceiver& cancel,
                                            DroppedSender dropped) {
  const auto waker = std::make_shared<detail::Waker>();
  for (;;) {
    waker->reset();
    if (counts_as_cancelled(cancel, dropped)) co_return std::nullopt;
    // Read before the value: a last write before the writing side went is still seen.
    const bool alive = rx.sender_alive();
    T value = rx.get_and_update();
    if (pred(std::as_const(value))) co_return std::optional<T>(std::move(value));
    if (!alive) co_return std::nullopt;
    const detail::WatchPark<T> on_value(rx, waker);
    if (!on_value.parked()) continue;
    const detail::CancelPark on_cancel(cancel, waker);
    if (!on_cancel.ready()) continue;
    co_await waker->wait();
  }
}

}  // namespace node_lib::async
