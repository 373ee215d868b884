#include "agent/run_agent.hpp"

#include <utility>

namespace node_lib::agent {

async::Awaitable<void> run_agent(app::AppHandle app, NodeConfig config,
                                 async::WatchReceiver<bool> stop, work_gate::DeviceWorkGate gate) {
  if (!app.session_loop) co_return;
  // The loop object lives in `app`, in this frame, for as long as the loop runs.
  auto loop = app.session_loop(app, std::move(config), std::move(stop), std::move(gate));
  co_await std::move(loop);
}

}  // namespace node_lib::agent
