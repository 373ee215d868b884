// Building blocks of the async primitives: a one-shot wake-up for one parked coroutine and the list
// of parked waiters a primitive keeps. Not meant for use outside support/.
#pragma once

#include "support/executor.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace node_lib::async::detail {

// Wakes one parked coroutine. `fire` may be called from any thread, any number of times; the wait
// completes once, on the waiting coroutine's executor. Firing touches only this object: the Asio
// channel behind a wait lives in the waiting frame, so a waker that outlives its io_context (held
// by another thread, say) is harmless, and a wait parked forever is destroyed with its io_context.
class Waker {
 public:
  Waker();
  explicit Waker(const Executor&) : Waker() {}
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void fire();
  // Arms the waker again, forgetting a fire already made: for a waiter that checks again what it
  // waits for after each wake, so a fire after that check still ends the next wait.
  void reset();
  // Ends after the first `fire`, also one made before the call. Throws system_error
  // (operation_aborted) when the awaiting coroutine is cancelled. One waiter at a time.
  Awaitable<void> wait();

  struct Channel;

 private:
  std::mutex m_;
  bool fired_ = false;
  Channel* waiting_ = nullptr;  // the channel of the wait in progress, if any
};

using WakerPtr = std::shared_ptr<Waker>;

// A waker for the calling coroutine's executor.
Awaitable<WakerPtr> make_waker();

// Parked waiters in arrival order. Guarded by the owning primitive's mutex; fire the taken wakers
// after unlocking. A vector: most lists are empty or hold one waiter, and an empty one costs nothing.
class WaiterList {
 public:
  void add(WakerPtr w) { list_.push_back(std::move(w)); }
  void remove(const WakerPtr& w);
  bool empty() const { return list_.empty(); }
  std::vector<WakerPtr> take_all();

 private:
  std::vector<WakerPtr> list_;
};

void fire_all(const std::vector<WakerPtr>& wakers);

// Takes a parked waker off its list when the wait ends, however it ends (woken, cancelled, or the
// frame destroyed while suspended).
template <typename Mutex>
class Parked {
 public:
  Parked(Mutex& m, WaiterList& list, WakerPtr w) : m_(m), list_(list), w_(std::move(w)) {}
  ~Parked() {
    std::lock_guard lock(m_);
    list_.remove(w_);
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

 private:
  Mutex& m_;
  WaiterList& list_;
  WakerPtr w_;
};

}  // namespace node_lib::async::detail
