// The session loop: keeps the node connected to the relay for as long as the node runs. Each turn
// runs one relay session, frees the runtime's resident video session, and either gives up (the
// saved sign-in is no longer accepted: it is deleted and the page asked for a new one) or
// reconnects after the reconnect delay. Holds the operating system's activity assertion for its
// whole life, and tells the page what it does with "node:status" and "node:log" events.
#pragma once

#include "agent/agent_options.hpp"
#include "core/app_handle.hpp"
#include "core/node_config.hpp"
#include "core/work_gate.hpp"
#include "support/executor.hpp"
#include "support/watch.hpp"

namespace node_lib::agent {

// Returns once the stop signal reads true (or its sending side is gone) or a new sign-in is needed.
// Has the shape of app::SessionLoop; runs with the node's own options.
async::Awaitable<void> run_agent(app::AppHandle app, app::NodeConfig config, async::WatchReceiver<bool> stop,
                                 work_gate::DeviceWorkGate gate);

// The same loop with the given options.
async::Awaitable<void> run_agent_with(AgentOptions options, app::AppHandle app, app::NodeConfig config,
                                      async::WatchReceiver<bool> stop, work_gate::DeviceWorkGate gate);

// The loop as the handle installs it, with the given options.
app::SessionLoop session_loop(AgentOptions options);

}  // namespace node_lib::agent
