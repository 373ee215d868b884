/*
 * Wraps each spawned task in a coroutine that turns an escaping exception into one call of a
 * shared failure callback, and leaves tracking, grace and abort to the task group.
 */
#include "agent/request_tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>

namespace node_lib::agent {

namespace asio = boost::asio;

namespace {

// Both arguments live in the coroutine's own frame, so a report needs neither the spawner's locals
// nor the `RequestTasks` object.
async::Awaitable<void> reporting(async::Awaitable<void> task, std::shared_ptr<RequestTasks::OnFailure> report) {
  std::string failure;
  try {
    co_await std::move(task);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A handler cannot contain `co_await`, so the text is saved above and the cancellation state is
  // read here.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Unwinding after an abort is the teardown's doing, not the task's fault.
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  (*report)(std::move(failure));
}

}  // namespace

RequestTasks::RequestTasks(async::Executor ex, OnFailure on_failure)
    : on_failure_(std::make_shared<OnFailure>(std::move(on_failure))), group_(std::move(ex)) {}

void RequestTasks::spawn(async::Awaitable<void> task) { group_.spawn(reporting(std::move(task), on_failure_)); }

async::Awaitable<bool> RequestTasks::shutdown(async::Duration grace) {
  auto ending = group_.shutdown(grace);
  const bool in_time = co_await std::move(ending);
  co_return in_time;
}

}  // namespace node_lib::agent
