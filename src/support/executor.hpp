// The node's run time: one executor thread that owns node state, a pool for blocking work, and the
// one way to hand work to that pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace node_lib::async {

using Executor = boost::asio::any_io_executor;
template <typename T = void>
using Awaitable = boost::asio::awaitable<T>;

// One io_context run by one thread. Everything that touches node state runs here, so that state
// needs no locks. Work is handed in with co_spawn/post on `executor()` from any thread.
class NodeExecutor {
 public:
  NodeExecutor();
  // Stops the context and joins the thread; frames still suspended are destroyed.
  ~NodeExecutor();
  NodeExecutor(const NodeExecutor&) = delete;
  NodeExecutor& operator=(const NodeExecutor&) = delete;

  Executor executor();
  boost::asio::io_context& context() { return ctx_; }
  bool running_in_this_thread() const;
  // Stops running handlers; the thread ends. Idempotent.
  void stop();
  // Stops, then waits for the thread to end: once it returns nothing of the node runs any more. What
  // is still suspended stays as it is until the executor itself is destroyed.
  void join();

 private:
  mutable boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Waits, from any thread but the pool's, until the blocking pool has no job queued or running, or
// `limit` has passed. True when it went idle.
bool wait_for_blocking_pool(std::chrono::milliseconds limit);

namespace detail {
// Runs `job` on the blocking pool and resumes the caller on its own executor when it is done.
// Cancelling the wait returns at once with operation_aborted; the job still runs to its end.
Awaitable<void> run_on_pool(std::function<void()> job);

// A job already handed to the pool; `wait` ends once it has run (at once if it already has). Dropping
// the ticket stops nothing: the job runs to its end and touches nothing of the caller.
class PoolTicket {
 public:
  struct Link;
  explicit PoolTicket(std::shared_ptr<Link> link);
  ~PoolTicket();
  PoolTicket(const PoolTicket&) = delete;
  PoolTicket& operator=(const PoolTicket&) = delete;
  Awaitable<void> wait();

 private:
  std::shared_ptr<Link> link_;
};

// Posts `job` to the pool now and returns without waiting for it.
Awaitable<std::unique_ptr<PoolTicket>> start_on_pool(std::function<void()> job);

template <typename R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};
}  // namespace detail

// Runs `f` (CPU-heavy or blocking: hashing big files, large Base64, directory scans) on the shared
// blocking pool and returns its value on the caller's executor; an exception thrown by `f` is
// rethrown here. `f` must own everything it touches (capture by value): a cancelled caller stops
// waiting at once (operation_aborted) while `f` runs on to its end and its result is dropped.
// Make `f` a named local and move it in (`auto work = [..] {..}; auto r = co_await
// run_blocking(std::move(work));`): g++ 12 destroys a lambda created inside the co_await twice.
namespace detail {
template <typename F, typename R = std::invoke_result_t<F>>
std::function<void()> pool_job(F f, std::shared_ptr<BlockingOutcome<R>> outcome) {
  auto fn = std::make_shared<F>(std::move(f));
  return [outcome, fn]() {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        outcome->value.emplace(true);
      } else {
        outcome->value.emplace((*fn)());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
}
}  // namespace detail

template <typename F>
Awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  co_await detail::run_on_pool(detail::pool_job(std::move(f), outcome));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// A blocking job that is already running on the pool while its starter goes on (reading the next
// piece of a body while the last one is written, say). `get` waits for it and returns its value (an
// exception thrown by the job is rethrown there); call it once. Dropping the handle, or cancelling
// `get`, leaves the job to run to its end: like run_blocking's, it must own what it touches.
template <typename R>
class BlockingJob {
 public:
  BlockingJob(std::unique_ptr<detail::PoolTicket> ticket, std::shared_ptr<detail::BlockingOutcome<R>> outcome)
      : ticket_(std::move(ticket)), outcome_(std::move(outcome)) {}
  Awaitable<R> get() {
    co_await ticket_->wait();
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome_->value);
  }

 private:
  std::unique_ptr<detail::PoolTicket> ticket_;
  std::shared_ptr<detail::BlockingOutcome<R>> outcome_;
};

// Hands `f` to the blocking pool now; the same rules as run_blocking (make `f` a named local).
template <typename F>
Awaitable<BlockingJob<std::invoke_result_t<F>>> start_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  auto ticket = co_await detail::start_on_pool(detail::pool_job(std::move(f), outcome));
  co_return BlockingJob<R>(std::move(ticket), std::move(outcome));
}

}  // namespace node_lib::async
