// One relay session: one WebSocket connection to the relay from opening to teardown. It signs in,
// connects with the access token as a bearer credential, announces the node with "auth", starts its
// background tasks, and reads frames until the stop signal, the relay, the writer or the token
// maintenance ends it. The teardown asks every request to stop, gives the request tasks their grace,
// aborts the rest, stops the background tasks and waits for the writer to send what was queued; only
// then is the connection dropped. Runs on the caller's executor (the node executor).
#pragma once

#include <string>

#include "agent/agent_options.hpp"
#include "core/app_handle.hpp"
#include "core/node_config.hpp"
#include "core/work_gate.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/watch.hpp"

namespace node_lib::agent {

inline constexpr char kNodeVersion[] = NODE_VERSION;

// Success when the session ended in an orderly way (stop signal, close frame, end of stream, or the
// stop signal while connecting); otherwise the error, whose outermost text the session loop reads:
// the sign-in's error, "auth_required: …" for an upgrade refused with 401, the WebSocket client's
// text, the writer's, or the token maintenance's sign-in-required text.
async::Awaitable<Status> connect_and_serve(app::AppHandle app, app::NodeConfig config, std::string node_id,
                                           work_gate::DeviceWorkGate gate, async::WatchReceiver<bool> stop,
                                           AgentOptions options);

}  // namespace node_lib::agent
