// The device for a request unless a flag rises first: a job that outlives its request task (a model
// plan, a graph job) may wait behind other work or on a drained node, and a stop or the session's end
// must not be kept waiting by it; a request with no flag of its own while it waits (a chat, an
// embedding, a tool run) waits on its session's end.
#pragma once

#include <optional>
#include <string>

#include "core/work_gate.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"

namespace node_lib::agent {

// The permit (held as source "relay" by `holder`), with the resident video session closed; nothing
// when the flag is raised first, or by the time that session is closed. Only a raised flag counts: a
// setting side that goes does not.
async::Awaitable<std::optional<work_gate::WorkPermit>> take_device(work_gate::DeviceWorkGate gate, std::string holder,
                                                                   async::CancelReceiver cancel);

}  // namespace node_lib::agent
