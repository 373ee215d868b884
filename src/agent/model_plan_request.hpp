// The relay's model plans: make a list of models present on the node, model by model, answering
// with one "model_plan_event" per step and one closing "model_plan_result".
//
// A plan runs as a task of the session's job set that outlives the request task: the session's end
// raises its cancel flag, after which it reports its remaining models as cancelled, sends its result
// and lets go of the writer queue; one still running after the job grace is stopped, its children
// killed. Its wait for the device is raced against that flag, so a plan queued behind other work, or
// on a drained node, never keeps a stopping session open.
#pragma once

#include "agent/session_context.hpp"
#include "protocol/server_message.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// Registers the plan under its id and starts its task; returns as soon as the task is started.
// "model plan <id> is already running" when the id is registered (the running plan is untouched).
async::Awaitable<Status> handle_model_plan_request(SessionContext context,
                                                   protocol::ServerMessage::ModelPlanRequest message);

}  // namespace node_lib::agent
