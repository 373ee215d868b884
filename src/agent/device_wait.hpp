// The device for a job that outlives its request task (a model plan, a graph job), unless its cancel flag rises first:
// such a request may wait behind other work or on a drained node, and a stop or the session's end must
// not be kept waiting by it.
#pragma once

#include <optional>
#include <string>

#include "core/work_gate.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"

namespace node_lib::agent {

// The permit (held as source "relay" by `holder`), with the resident video session closed; nothing
// when the flag is raised first. Only a raised flag counts: a setting side that goes does not.
async::Awaitable<std::optional<work_gate::WorkPermit>> take_device(work_gate::DeviceWorkGate gate, std::string holder,
                                                                   async::CancelReceiver cancel);

}  // namespace node_lib::agent
