// Multi-producer queues with one receiver. Thread-safe; waits honour cancellation (they throw
// system_error(operation_aborted), like Asio's own operations).
//
// The queue ends when its last sender is gone: the receiver still gets every buffered item, then
// `receive` returns nothing. Dropping (or closing) the receiver makes every later send fail.
#pragma once

#include "support/waker.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace node_lib::async {

namespace detail {
template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_open = true;
  WaiterList receiver_waiting;
  WaiterList senders_waiting;  // bounded queue: senders waiting for room

  bool full() const { return capacity != 0 && items.size() >= capacity; }
};

// Copying a sender adds a sender; the last one gone ends the queue.
template <typename T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<QueueState<T>> st) : st_(std::move(st)) {}
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->senders;
    }
  }
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() { reset(); }

  // Gives up this sender now (as if destroyed).
  void reset() {
    if (!st_) return;
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      if (--st_->senders == 0) wake = st_->receiver_waiting.take_all();
    }
    st_.reset();
    fire_all(wake);
  }

  // True when the receiver is gone or closed: sends fail from now on.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return !st_->receiver_open;
  }

 protected:
  // Pushes under the lock when there is room; returns false when closed (value untouched) or full.
  enum class Push { sent, full, closed };
  Push push(T& value) {
    if (!st_) return Push::closed;
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      if (!st_->receiver_open) return Push::closed;
      if (st_->full()) return Push::full;
      st_->items.push_back(std::move(value));
      wake = st_->receiver_waiting.take_all();
    }
    fire_all(wake);
    return Push::sent;
  }

  std::shared_ptr<QueueState<T>> st_;
};
}  // namespace detail

// The receiving side. Move-only.
template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~QueueReceiver() { drop(); }

  // The next item in send order; nothing once every sender is gone (or the queue was closed) and
  // the buffer is empty.
  Awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      auto waker = co_await detail::make_waker();
      {
        std::lock_guard lock(st_->m);
        if (!st_->items.empty()) continue;
        if (st_->senders == 0 || !st_->receiver_open) co_return std::nullopt;
        st_->receiver_waiting.add(waker);
      }
      detail::Parked parked(st_->m, st_->receiver_waiting, waker);
      co_await waker->wait();
    }
  }

  // Waits until an item is buffered (true) or none can come any more: every sender gone or the
  // queue closed, and the buffer empty (false). Takes nothing out, so it can be raced against other
  // waits without losing an item.
  Awaitable<bool> wait_ready() {
    for (;;) {
      {
        std::lock_guard lock(st_->m);
        if (!st_->items.empty()) co_return true;
        if (st_->senders == 0 || !st_->receiver_open) co_return false;
      }
      auto waker = co_await detail::make_waker();
      {
        std::lock_guard lock(st_->m);
        if (!st_->items.empty() || st_->senders == 0 || !st_->receiver_open) continue;
        st_->receiver_waiting.add(waker);
      }
      detail::Parked parked(st_->m, st_->receiver_waiting, waker);
      co_await waker->wait();
    }
  }

  // An item if one is buffered now.
  std::optional<T> try_receive() {
    if (!st_) return std::nullopt;
    std::vector<detail::WakerPtr> wake;
    std::optional<T> out;
    {
      std::lock_guard lock(st_->m);
      if (st_->items.empty()) return std::nullopt;
      out.emplace(std::move(st_->items.front()));
      st_->items.pop_front();
      wake = st_->senders_waiting.take_all();
    }
    detail::fire_all(wake);
    return out;
  }

  // Refuses further sends; items already buffered can still be received.
  void close() {
    if (!st_) return;
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      st_->receiver_open = false;
      wake = st_->senders_waiting.take_all();
    }
    detail::fire_all(wake);
  }

  // Items buffered now.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->m);
    return st_->items.size();
  }

 private:
  void drop() {
    if (!st_) return;
    std::deque<T> discarded;
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      st_->receiver_open = false;
      discarded.swap(st_->items);
      wake = st_->senders_waiting.take_all();
    }
    detail::fire_all(wake);
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

// Sending side of an unbounded queue: a send never waits. Copyable (multi-producer).
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Queues `value`; false when the receiver is gone or closed (the value is dropped).
  bool send(T value) { return this->push(value) == detail::SenderBase<T>::Push::sent; }
};

enum class TrySend { sent, full, closed };

// Sending side of a bounded queue. Copyable (multi-producer).
template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Queues `value` if there is room now; otherwise the value is dropped.
  TrySend try_send(T value) {
    switch (this->push(value)) {
      case detail::SenderBase<T>::Push::sent: return TrySend::sent;
      case detail::SenderBase<T>::Push::full: return TrySend::full;
      default: return TrySend::closed;
    }
  }

  // Waits for room, then queues `value`; false when the receiver is gone or closed.
  Awaitable<bool> send(T value) {
    for (;;) {
      auto r = this->push(value);
      if (r == detail::SenderBase<T>::Push::sent) co_return true;
      if (r == detail::SenderBase<T>::Push::closed) co_return false;
      auto waker = co_await detail::make_waker();
      auto& st = *this->st_;
      {
        std::lock_guard lock(st.m);
        if (!st.receiver_open) co_return false;
        if (!st.full()) continue;
        st.senders_waiting.add(waker);
      }
      detail::Parked parked(st.m, st.senders_waiting, waker);
      co_await waker->wait();
    }
  }
};

template <typename T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto st = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(st), QueueReceiver<T>(st)};
}

// `capacity` is at least 1.
template <typename T>
std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace node_lib::async
