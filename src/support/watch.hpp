// A watched value: one writing side, any number of receivers. Every write wakes every waiting
// receiver, also a write of an equal value. Each receiver remembers the last write it has seen, so a
// write made before a receiver starts waiting is not missed. Thread-safe; waits honour cancellation
// (they throw system_error(operation_aborted)).
#pragma once

#include "support/waker.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace node_lib::async {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaiterList waiting;
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// The single writing side. Move-only; when it is gone, receivers are told (`changed` returns false).
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Writes `value` and wakes every waiting receiver.
  void send(T value) {
    send_modify([&](T& v) { v = std::move(value); });
  }

  // Runs `f(T&)` under the write lock, then wakes every waiting receiver.
  template <typename F>
  void send_modify(F&& f) {
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      f(st_->value);
      ++st_->version;
      wake = st_->waiting.take_all();
    }
    detail::fire_all(wake);
  }

  // Runs `f(T&)` under the write lock; only when it returns true is this a write (version bumped,
  // receivers woken). Returns what `f` returned.
  template <typename F>
  bool send_if(F&& f) {
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      if (!f(st_->value)) return false;
      ++st_->version;
      wake = st_->waiting.take_all();
    }
    detail::fire_all(wake);
    return true;
  }

  // A consistent copy of the current value.
  T get() const {
    std::lock_guard lock(st_->m);
    return st_->value;
  }

  // A new receiver that has already seen the current value: its first wait ends at the next write.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->m);
    return st_->receivers;
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  void drop() {
    if (!st_) return;
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      st_->sender_alive = false;
      wake = st_->waiting.take_all();
    }
    detail::fire_all(wake);
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiving side. Copyable: a copy starts with what the original has seen.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  // Has seen the current value.
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->m);
    seen_ = st_->version;
    ++st_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    --st_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(st_->m);
    return st_->value;
  }

  // A copy of the current value, marked seen.
  T get_and_update() {
    std::lock_guard lock(st_->m);
    seen_ = st_->version;
    return st_->value;
  }

  // A write happened that this receiver has not seen.
  bool has_changed() const {
    std::lock_guard lock(st_->m);
    return st_->version != seen_;
  }

  bool sender_alive() const {
    std::lock_guard lock(st_->m);
    return st_->sender_alive;
  }

  // Waits for a write this receiver has not seen (returns at once if there is one) and marks it
  // seen: true. False when the writing side is gone and every write has been seen.
  Awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(st_->m);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (!st_->sender_alive) co_return false;
      }
      auto waker = co_await detail::make_waker();
      {
        std::lock_guard lock(st_->m);
        if (st_->version != seen_ || !st_->sender_alive) continue;
        st_->waiting.add(waker);
      }
      detail::Parked parked(st_->m, st_->waiting, waker);
      co_await waker->wait();
    }
  }

  // Waits until `pred(value)` holds (checking the current value first) and returns that value,
  // marked seen. Nothing when the writing side is gone and the last value does not satisfy `pred`.
  template <typename Pred>
  Awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(st_->m);
        seen_ = st_->version;
        if (pred(std::as_const(st_->value))) co_return std::optional<T>(st_->value);
        if (!st_->sender_alive) co_return std::nullopt;
      }
      const bool written = co_await changed();
      if (!written) {
        std::lock_guard lock(st_->m);
        if (pred(std::as_const(st_->value))) co_return std::optional<T>(st_->value);
        co_return std::nullopt;
      }
    }
  }

  // For a wait on several things at once, in support/: `w` is fired at the next write or when the
  // writing side goes. False, with nothing parked, when a write came that this receiver has not seen
  // (it is marked seen now) or the writing side is gone: the waiter checks again before it waits.
  bool park(const detail::WakerPtr& w) {
    std::lock_guard lock(st_->m);
    if (st_->version != seen_) {
      seen_ = st_->version;
      return false;
    }
    if (!st_->sender_alive) return false;
    st_->waiting.add(w);
    return true;
  }
  // Takes `w` off, if a write has not already.
  void unpark(const detail::WakerPtr& w) {
    std::lock_guard lock(st_->m);
    st_->waiting.remove(w);
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

namespace detail {
// `WatchReceiver::park` for the length of one wait: takes the waker off again however the wait ends.
template <typename T>
class WatchPark {
 public:
  WatchPark(WatchReceiver<T>& rx, const WakerPtr& w) : rx_(rx), w_(w), parked_(rx.park(w)) {}
  ~WatchPark() {
    if (parked_) rx_.unpark(w_);
  }
  WatchPark(const WatchPark&) = delete;
  WatchPark& operator=(const WatchPark&) = delete;
  bool parked() const { return parked_; }

 private:
  WatchReceiver<T>& rx_;
  const WakerPtr& w_;
  bool parked_;
};
}  // namespace detail

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace node_lib::async
