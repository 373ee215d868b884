/*
 * Keeps a count of free permits and a first-in, first-out queue of waiting tickets, both guarded
 * by one mutex. A waiter queues its ticket and suspends on the ticket's waker; a release grants
 * the front ticket under the lock and fires the waker after unlocking. Permits and waits share
 * ownership of the state. Free permits and queued tickets never exist together, which is what
 * keeps newcomers behind the waiters.
 */
#include "support/async_mutex.hpp"

#include <deque>
#include <mutex>

namespace node_lib::async {

namespace detail {

struct SemaphoreTicket {
  WakerPtr waker;
  bool granted = false;
};

struct SemaphoreState {
  std::mutex m;
  std::size_t available = 0;
  std::deque<std::shared_ptr<SemaphoreTicket>> queue;

  // Hands a returned permit to the first waiter, or back to the pool. Returns the waker to fire
  // after unlocking.
  WakerPtr release_locked() {
    // The count stays untouched when a waiter takes the permit. With one permit held and one
    // waiter queued, a release leaves available at 0, so a try_acquire before the waiter resumes
    // still gets nothing.
    if (queue.empty()) {
      ++available;
      return nullptr;
    }
    auto t = std::move(queue.front());
    queue.pop_front();
    t->granted = true;
    return t->waker;
  }

  void release() {
    WakerPtr w;
    {
      std::lock_guard lock(m);
      w = release_locked();
    }
    if (w) w->fire();
  }
};

namespace {
// Leaves the queue when the wait ends without a permit; passes on a permit granted at the moment
// the wait was cancelled or its frame destroyed.
struct TicketGuard {
  std::shared_ptr<SemaphoreState> st;
  std::shared_ptr<SemaphoreTicket> ticket;
  bool kept = false;
  ~TicketGuard() {
    if (kept) return;
    WakerPtr w;
    {
      std::lock_guard lock(st->m);
      if (ticket->granted) {
        // The ticket left the queue when it was granted, so its permit goes to the next waiter or
        // back to the count.
        w = st->release_locked();
      } else {
        for (auto it = st->queue.begin(); it != st->queue.end(); ++it) {
          if (*it == ticket) {
            st->queue.erase(it);
            break;
          }
        }
      }
    }
    if (w) w->fire();
  }
};
}  // namespace

}  // namespace detail

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!st_) return;
  // Emptying st_ first makes a second release, or the destructor after it, do nothing.
  auto st = std::move(st_);
  st_.reset();
  st->release();
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>()) {
  st_->available = permits;
}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(st_->m);
  if (st_->available == 0 || !st_->queue.empty()) return std::nullopt;
  --st_->available;
  return Permit(st_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->m);
  return st_->available;
}

Awaitable<Semaphore::Permit> Semaphore::acquire() {
  // Lives in this coroutine's frame, because the wait below holds it by reference.
  CancelReceiver never;
  auto waiting = acquire_unless(*this, never, DroppedSender::ignored);
  std::optional<Permit> p = co_await std::move(waiting);
  co_return std::move(*p);
}

Awaitable<std::optional<Semaphore::Permit>> acquire_unless(Semaphore& semaphore, CancelReceiver& cancel,
                                                           DroppedSender dropped) {
  using Permit = Semaphore::Permit;
  auto st = semaphore.st_;
  if (counts_as_cancelled(cancel, dropped)) co_return std::nullopt;
  if (auto p = semaphore.try_acquire()) co_return std::move(*p);
  auto ticket = std::make_shared<detail::SemaphoreTicket>();
  ticket->waker = std::make_shared<detail::Waker>();
  {
    std::lock_guard lock(st->m);
    // A permit may have come back since try_acquire failed. With the queue empty it went to the
    // count, and a ticket queued now would sleep beside a free permit.
    if (st->available > 0 && st->queue.empty()) {
      --st->available;
      co_return Permit(st);
    }
    st->queue.push_back(ticket);
  }
  detail::TicketGuard guard{st, ticket};
  for (;;) {
    // Reset before reading granted: an earlier grant is seen by the read, and a later one fires
    // after the reset, so its wake-up is not erased.
    ticket->waker->reset();
    bool granted = false;
    {
      std::lock_guard lock(st->m);
      granted = ticket->granted;
    }
    if (granted) {
      guard.kept = true;
      co_return Permit(st);
    }
    // Leaving passes on a permit granted from here on (the guard).
    if (counts_as_cancelled(cancel, dropped)) co_return std::nullopt;
    const detail::CancelPark on_cancel(cancel, ticket->waker);
    if (!on_cancel.ready()) continue;
    co_await ticket->waker->wait();
  }
}

}  // namespace node_lib::async
