/*
 * Sends log events to the page and starts jobs, in the session's job set when there is one.
 */
#include "agent/session_context.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "support/task.hpp"

namespace node_lib::agent {

void SessionContext::log(std::string_view level, std::string_view message) const {
  app.emit(event_sink::kNodeLog, nlohmann::json{{"level", level}, {"message", message}});
}

void SessionContext::start_job(async::Executor ex, async::Awaitable<void> job) const {
  if (jobs) {
    jobs->spawn(std::move(job));
    return;
  }
  // Detached, the job is outside any `RequestTasks` shutdown; `ex` matters only on this path.
  async::spawn_task(ex, std::move(job)).detach();
}

}  // namespace node_lib::agent
