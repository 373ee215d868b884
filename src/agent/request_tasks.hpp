// The set of a session's running request tasks. Each task runs on its own and reports nothing back
// but a failure: an exception that escapes it is handed to the session (which logs it) and the
// session goes on. The session's teardown gives the tasks a grace period and aborts the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/executor.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

class RequestTasks {
 public:
  // Called on the session's executor with the escaped exception's description.
  using OnFailure = std::function<void(std::string failure)>;

  RequestTasks(async::Executor ex, OnFailure on_failure);
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  // Starts `task`; it begins after the caller's next suspension point. An abort by the teardown is
  // not a failure.
  void spawn(async::Awaitable<void> task);
  std::size_t size() const { return group_.size(); }
  // Waits up to `grace` for every task, then aborts the rest and waits until they have unwound.
  // True when all ended within the grace.
  async::Awaitable<bool> shutdown(async::Duration grace);

 private:
  std::shared_ptr<OnFailure> on_failure_;
  async::TaskGroup group_;
};

}  // namespace node_lib::agent
