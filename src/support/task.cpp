/*
 * Runs coroutines as tasks that can be aborted and awaited, singly or as a group. Launching binds
 * a cancellation slot to the coroutine; when it ends, the completion handler records the outcome,
 * runs the finish callback and then wakes the joiners. A group uses that callback to drop the
 * member and, once empty, to wake its own waiters. Mutexes guard the flags, member map and waiter
 * lists, and are released before signals are emitted or callbacks run.
 */
#include "support/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <map>

namespace node_lib::async {

namespace asio = boost::asio;

namespace detail {

struct TaskCore::Impl {
  asio::cancellation_signal signal;  // used on the task's executor only
  mutable std::mutex m;
  bool finished = false;
  bool abort_requested = false;
  std::optional<Error> failure;
  WaiterList joiners;
};

TaskCore::TaskCore(Executor ex) : ex_(std::move(ex)), impl_(std::make_unique<Impl>()) {}
TaskCore::~TaskCore() = default;

void TaskCore::request_abort() {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->finished || impl_->abort_requested) return;
    impl_->abort_requested = true;
  }
  // The signal belongs to the task's executor. Terminal cancellation also marks the frame
  // cancelled, so a task aborted before its first wait stops at that wait.
  auto self = shared_from_this();
  asio::dispatch(ex_, [self]() {
    {
      std::lock_guard lock(self->impl_->m);
      // The task may have finished before this handler ran. The lock ends before emit, which runs
      // cancellation handlers inline; finish takes the same non-recursive mutex.
      if (self->impl_->finished) return;
    }
    self->impl_->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(impl_->m);
  return impl_->finished;
}

std::optional<Error> TaskCore::failure() const {
  std::lock_guard lock(impl_->m);
  return impl_->failure;
}

Awaitable<void> TaskCore::wait_finished() {
  for (;;) {
    if (finished()) co_return;
    auto waker = co_await make_waker();
    {
      std::lock_guard lock(impl_->m);
      // Checked again under the lock that adds the waker: finish sets the flag and empties the
      // list under it too, so no wake-up is lost between the two.
      if (impl_->finished) co_return;
      impl_->joiners.add(waker);
    }
    Parked parked(impl_->m, impl_->joiners, waker);
    co_await waker->wait();
  }
}

void TaskCore::finish(std::exception_ptr e) {
  std::vector<WakerPtr> wake;
  {
    std::lock_guard lock(impl_->m);
    impl_->finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& ex) {
        // Both conditions are needed: a cancelled operation in a task nobody aborted counts as a
        // failure.
        if (impl_->abort_requested && ex.code() == asio::error::operation_aborted) {
          impl_->failure = Error("task was aborted");
        } else {
          impl_->failure = Error(std::string("task failed: ") + ex.what());
        }
      } catch (const std::exception& ex) {
        impl_->failure = Error(std::string("task failed: ") + ex.what());
      } catch (...) {
        impl_->failure = Error("task failed: unknown exception");
      }
    }
    wake = impl_->joiners.take_all();
  }
  if (on_finish) {
    auto f = std::move(on_finish);
    on_finish = nullptr;
    f();
  }
  fire_all(wake);
}

void launch(const std::shared_ptr<TaskCore>& core, Awaitable<void> body) {
  // The completion handler owns the core, which keeps the signal alive while the coroutine can use
  // its slot.
  auto slot = core->impl_->signal.slot();
  asio::co_spawn(core->ex_, std::move(body),
                 asio::bind_cancellation_slot(slot, [core](std::exception_ptr e) {
                   core->finish(e);
                 }));
}

}  // namespace detail
}  // namespace node_lib::async

namespace node_lib::async {

struct TaskGroup::State {
  mutable std::mutex m;
  std::map<std::uint64_t, std::shared_ptr<detail::TaskCore>> members;
  std::uint64_t next_id = 0;
  detail::WaiterList idle;
};

TaskGroup::TaskGroup(Executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { abort_all(); }

void TaskGroup::spawn(Awaitable<void> task) {
  auto core = std::make_shared<detail::TaskState<void>>(ex_);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st_->m);
    id = st_->next_id++;
    // Registered before launch, so that even a task that ends at once finds its entry to erase.
    st_->members.emplace(id, core);
  }
  // Weak, since the state owns the core and the core owns this callback; a strong pointer would
  // close a cycle.
  std::weak_ptr<State> weak = st_;
  core->on_finish = [weak, id]() {
    auto st = weak.lock();
    if (!st) return;
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st->m);
      st->members.erase(id);
      if (st->members.empty()) wake = st->idle.take_all();
    }
    detail::fire_all(wake);
  };
  auto body = detail::run_and_store<void>(core, std::move(task));
  detail::launch(core, std::move(body));
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(st_->m);
  return st_->members.size();
}

void TaskGroup::abort_all() {
  std::vector<std::shared_ptr<detail::TaskCore>> running;
  {
    std::lock_guard lock(st_->m);
    // Copied, because request_abort may emit inline, and a member that ends erases itself from
    // this map under this mutex.
    for (auto& [id, core] : st_->members) running.push_back(core);
  }
  for (auto& core : running) core->request_abort();
}

Awaitable<void> TaskGroup::join_all() {
  auto st = st_;
  // A woken waiter looks again, as new members may have been spawned before it resumed.
  for (;;) {
    {
      std::lock_guard lock(st->m);
      if (st->members.empty()) co_return;
    }
    auto waker = co_await detail::make_waker();
    {
      std::lock_guard lock(st->m);
      if (st->members.empty()) co_return;
      st->idle.add(waker);
    }
    detail::Parked parked(st->m, st->idle, waker);
    co_await waker->wait();
  }
}

Awaitable<bool> TaskGroup::shutdown(Duration grace) {
  auto joined = join_all();
  const bool in_time = co_await with_timeout(grace, std::move(joined));
  if (!in_time) {
    abort_all();
    // Waits without limit, so a member that never reaches a cancellable wait holds shutdown here.
    // The group must outlive this call.
    co_await join_all();
  }
  co_return in_time;
}

}  // namespace node_lib::async
