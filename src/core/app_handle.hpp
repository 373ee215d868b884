// What the desktop shell hands the node commands: the configuration directory, the page's event
// sink, the executor background tasks start on, and the session loop to run. Copyable; copies share
// the sink.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/node_config.hpp"
#include "core/event_sink.hpp"
#include "platform/files/config_dir.hpp"
#include "support/executor.hpp"
#include "support/watch.hpp"
#include "core/work_gate.hpp"

namespace node_lib::app {

struct AppHandle;

// The relay session loop: runs until its stop signal reads true (or its sender is gone) or the
// sign-in is refused, then returns. Takes the handle, the loop's configuration, the receiving side
// of the stop signal and a copy of the gate.
using SessionLoop = std::function<async::Awaitable<void>(
    AppHandle, app::NodeConfig, async::WatchReceiver<bool>, work_gate::DeviceWorkGate)>;

struct AppHandle {
  platform::ConfigDir config_dir = platform::ConfigDir::user();
  // Null: events go nowhere.
  std::shared_ptr<event_sink::NodeEvents> events;
  // Where the session task runs (the node executor); unset: the executor of the starting command.
  async::Executor executor;
  // The relay session loop; the desktop shell installs the agent's. Unset: a session ends at once.
  SessionLoop session_loop;

  // Reports to the page; never fails.
  void emit(std::string_view name, const nlohmann::json& payload) const {
    if (events) events->emit_event(name, payload);
  }
};

}  // namespace node_lib::app
