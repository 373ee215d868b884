/*
 * Runs relay sessions one after another in a single coroutine. Each session's `Status` goes
 * through `after_session`, which either has the token file deleted and the loop left, or gives an
 * optional log line before the next turn. The stop signal is read before and after each session
 * and also cuts the reconnect delay short. Both ways out of the loop reach the same end, which
 * emits "stopped" and then releases the activity.
 */
#include "agent/run_agent.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/session.hpp"
#include "agent/session_state.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "platform/system/system_tools.hpp"
#include "support/cancel_flag.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

namespace {

using process_activity::platform::NodeRuntimeActivity;

void status(const app::AppHandle& app, bool running, std::string_view message) {
  app.emit(event_sink::kNodeStatus, nlohmann::json{{"connected", false}, {"running", running}, {"message", message}});
}

void log_error(const app::AppHandle& app, std::string_view message) {
  app.emit(event_sink::kNodeLog, nlohmann::json{{"level", "error"}, {"message", message}});
}

// A sending side that is gone can never ask again: that counts as stopped.
bool stop_requested(const async::WatchReceiver<bool>& stop) { return stop.get() || !stop.sender_alive(); }

// Ends on any write, even of false, and when the sender is gone; the head of the loop then reads
// the value, so a write of false merely shortens the delay.
async::Awaitable<void> until_written(async::WatchReceiver<bool> stop) { (void)co_await stop.changed(); }

}  // namespace

async::Awaitable<void> run_agent_with(AgentOptions options, app::AppHandle app, app::NodeConfig config,
                                      async::WatchReceiver<bool> stop, work_gate::DeviceWorkGate gate) {
  // Begun on the blocking pool: starting the owner thread waits for the operating system.
  auto begin = options.begin_activity;
  auto beginning = [begin]() -> Result<NodeRuntimeActivity> {
    return begin ? begin() : process_activity::platform::begin_node_runtime_activity();
  };
  std::optional<NodeRuntimeActivity> activity;
  {
    Result<NodeRuntimeActivity> begun = co_await async::run_blocking(std::move(beginning));
    if (begun) {
      activity.emplace(std::move(*begun));
    } else {
      // The node still serves the relay without it; the page learns why.
      app.emit(event_sink::kNodeLog,
               nlohmann::json{{"level", "warning"}, {"message", begun.error().message()}});
    }
  }

  // Computed once before the loop, so the node keeps the same id across reconnects.
  const auto& host_name = options.inventory_sources.host_name;
  const std::string id = node_id(config.device_id, host_name ? host_name() : platform::host_name());

  for (;;) {
    if (stop_requested(stop)) break;
    status(app, true, "connecting");
    // `app`, `config`, `gate`, `stop` and `options` are passed without a move because the next
    // turn needs them again.
    auto serving = connect_and_serve(app, config, id, gate, stop, options);
    const Status outcome = co_await std::move(serving);
    // Runs before the outcome is looked at, so the video session is closed after a stop or a
    // refused sign-in too.
    if (options.close_resident_video) {
      auto closing = options.close_resident_video();
      co_await std::move(closing);
    }
    const AfterSession after = after_session(outcome);
    // The token file is removed before the page hears "authRequired", so a sign-in begun in answer
    // to that event is not deleted here.
    if (after.sign_in_needed) {
      // Forgotten as a sign-out forgets it: a refresh still under way must not save it again.
      auto removing = [path = config.token_path] { deviceauth::forget(path); };
      co_await async::run_blocking(std::move(removing));
      app.emit(event_sink::kNodeStatus, nlohmann::json{{"connected", false},
                                                       {"running", false},
                                                       {"message", *after.sign_in_needed},
                                                       {"authRequired", true}});
      log_error(app, *after.sign_in_needed);
      break;
    }
    if (after.log) log_error(app, *after.log);
    // Without this check a stop that ended the session would still announce a reconnect.
    if (stop_requested(stop)) break;
    status(app, true, "reconnecting in 3s");
    auto delay = async::sleep_for(options.timings.reconnect_delay);
    auto written = until_written(stop);
    (void)co_await async::first_of(std::move(delay), std::move(written));
  }

  status(app, false, "stopped");
  if (activity) {
    // Ending it joins the owner thread: off the executor too.
    auto ending = [held = std::make_shared<NodeRuntimeActivity>(std::move(*activity))]() mutable { held.reset(); };
    // Only the moved-from object is destroyed here; the live activity is in `held`, which the
    // blocking call resets.
    activity.reset();
    co_await async::run_blocking(std::move(ending));
  }
}

async::Awaitable<void> run_agent(app::AppHandle app, app::NodeConfig config, async::WatchReceiver<bool> stop,
                                 work_gate::DeviceWorkGate gate) {
  AgentOptions defaults;
  auto loop = run_agent_with(std::move(defaults), std::move(app), std::move(config), std::move(stop), std::move(gate));
  co_await std::move(loop);
}

app::SessionLoop session_loop(AgentOptions options) {
  // Each call copies `options` into the coroutine's parameters, so the loop can be started
  // repeatedly and does not refer back to this closure.
  return [options](app::AppHandle app, app::NodeConfig config, async::WatchReceiver<bool> stop,
                   work_gate::DeviceWorkGate gate) {
    return run_agent_with(options, std::move(app), std::move(config), std::move(stop), std::move(gate));
  };
}

}  // namespace node_lib::agent
