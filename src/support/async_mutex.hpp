// A counting semaphore and an async mutex, both first-come first-served: a permit freed goes to the
// waiter that started waiting first, and `try_acquire` never overtakes a waiter. Thread-safe. Waits
// honour cancellation (system_error(operation_aborted)); a waiter cancelled at the moment it was
// handed a permit passes the permit on, so cancellation never loses or leaks one.
#pragma once

#include "support/cancel_flag.hpp"
#include "support/waker.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace node_lib::async {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
 public:
  // Proof of one permit; returns it when destroyed or released. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class Semaphore;
    friend Awaitable<std::optional<Permit>> acquire_unless(Semaphore&, CancelReceiver&, DroppedSender);
    explicit Permit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::SemaphoreState> st_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit, in arrival order. Permits keep the semaphore's state alive by themselves.
  Awaitable<Permit> acquire();
  // A permit if one is free now and nobody is waiting.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  friend Awaitable<std::optional<Permit>> acquire_unless(Semaphore&, CancelReceiver&, DroppedSender);
  std::shared_ptr<detail::SemaphoreState> st_;
};

// A permit of `semaphore`, in arrival order, or nothing when `cancel` counts as cancelled first (see
// `counts_as_cancelled`; a permit handed over at that moment is passed on). One frame and one waker
// for the whole wait: no racing tasks.
Awaitable<std::optional<Semaphore::Permit>> acquire_unless(Semaphore& semaphore, CancelReceiver& cancel,
                                                           DroppedSender dropped);

// Mutual exclusion across tasks (a wait, never a blocked thread).
class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;

  AsyncMutex() : sem_(1) {}
  // Holds the mutex until the guard is destroyed or released.
  Awaitable<Guard> lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }
  bool is_locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_;
};

}  // namespace node_lib::async
