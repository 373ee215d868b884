// Spawned tasks that their owner can abort, and groups of them. Aborting a task cancels the wait it
// is suspended in (terminal cancellation) and every later one, so its frame unwinds: destructors
// run and whatever it held (permits, guards, children with kill-on-drop) is released. A task whose
// current wait ignores cancellation stops at its next wait.
//
// Tasks run on the executor they were spawned on, which must be single-threaded (the node executor,
// a test's io_context or a strand).
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"
#include "support/waker.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace node_lib::async {

namespace detail {
// The untyped part of a spawned task.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(Executor ex);
  virtual ~TaskCore();

  // Thread-safe; a no-op once the task has finished.
  void request_abort();
  bool finished() const;
  // Ends when the task has finished (at once if it has).
  Awaitable<void> wait_finished();
  // The reason the task did not produce a value: "task was aborted" or "task failed: <what>".
  std::optional<Error> failure() const;
  const Executor& executor() const { return ex_; }

  // Called once on the task's executor after it finished, before joiners are woken.
  std::function<void()> on_finish;

 private:
  friend void launch(const std::shared_ptr<TaskCore>& core, Awaitable<void> body);
  void finish(std::exception_ptr e);
  struct Impl;
  Executor ex_;
  std::unique_ptr<Impl> impl_;
};

// Starts `body` on the core's executor, abortable through `core`.
void launch(const std::shared_ptr<TaskCore>& core, Awaitable<void> body);

template <typename T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <typename T>
Awaitable<void> run_and_store(std::shared_ptr<TaskState<T>> st, Awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    st->value.emplace(true);
  } else {
    auto v = co_await std::move(op);
    st->value.emplace(std::move(v));
  }
}
}  // namespace detail

// Owner's handle to one spawned task. Destroying the handle aborts the task (an owner of a
// background task ends it), unless it was detached. Move-only.
template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~TaskHandle() { abort(); }

  // Asks the task to stop (thread-safe, idempotent); `join` tells when it has.
  void abort() {
    if (st_) st_->request_abort();
  }
  // Lets the task run on without this handle.
  void detach() { st_.reset(); }
  bool is_finished() const { return st_ && st_->finished(); }
  explicit operator bool() const { return st_ != nullptr; }

  // Waits for the task to end. Its value, or "task was aborted" / "task failed: <what>" (an escaped
  // exception). Call once; the value is moved out.
  Awaitable<Result<T>> join() {
    auto st = st_;
    co_await st->wait_finished();
    if (auto f = st->failure()) co_return std::move(*f);
    if constexpr (std::is_void_v<T>) {
      co_return Status{};
    } else {
      co_return Result<T>(std::move(*st->value));
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns `task` on `ex`; it starts running after the caller's next suspension point.
template <typename T>
TaskHandle<T> spawn_task(const Executor& ex, Awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  auto body = detail::run_and_store<T>(st, std::move(task));
  detail::launch(st, std::move(body));
  return TaskHandle<T>(std::move(st));
}

// A set of tasks with one owner, on one executor. Members that end leave the group by themselves;
// what they return or throw is dropped (members report their own results). Destroying the group
// aborts the members still running without waiting for them.
class TaskGroup {
 public:
  explicit TaskGroup(Executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(Awaitable<void> task);
  // Members still running.
  std::size_t size() const;
  // Asks every running member to stop.
  void abort_all();
  // Ends when no member runs (members spawned meanwhile included).
  Awaitable<void> join_all();
  // Gives the members `grace` to end by themselves, then aborts the rest and waits until they have
  // unwound. True when every member ended within the grace.
  Awaitable<bool> shutdown(Duration grace);

 private:
  struct State;
  Executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace node_lib::async
