// The entry of the relay session loop, as the start command runs it in its background task.
#pragma once

#include "agent/node_config.hpp"
#include "app_handle.hpp"
#include "support/executor.hpp"
#include "support/watch.hpp"
#include "work_gate.hpp"

namespace node_lib::agent {

// Runs the handle's session loop with `config` until that returns: after `stop` reads true (or its
// sender is gone), or when the sign-in is refused. Runs at once to its end when the handle has no
// loop. The loop reports its own "stopped" status; it never touches the node's run state.
async::Awaitable<void> run_agent(app::AppHandle app, NodeConfig config,
                                 async::WatchReceiver<bool> stop, work_gate::DeviceWorkGate gate);

}  // namespace node_lib::agent
