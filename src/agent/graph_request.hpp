// The relay's private graph jobs: "graph_request" registers the job's cancel flag and starts a graph
// task in the session's job set, which takes the device, runs the job, forwards each of its events
// as a "graph_event", closes with one "graph_result" or "graph_error" and ends its "node:job" start
// with one end event.
//
// The task outlives the request task: the session's end raises its flag, and stops it (its worker
// killed) if it is still running after the job grace. Its wait for the device is raced against that
// flag, so a job queued behind other work, or on a drained node, never keeps a stopping session open;
// such a job answers "graph_error" without running.
#pragma once

#include <string>

#include "agent/session_context.hpp"
#include "graph/graph_run.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/server_message.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// The closing error of a job whose data must stay on the node: no detail leaves it.
inline constexpr char kGraphExecutionFailed[] = "GRAPH_EXECUTION_FAILED";

// Registers the job under its id and starts its task; returns as soon as the task is started.
// Errors, with nothing registered or sent: "private graph assignment token is required" (a data
// policy without a token, or with an empty one), "graph job <id> is already running".
async::Awaitable<Status> handle_graph_request(SessionContext context, protocol::ServerMessage::GraphRequest message);

// The closing message of a job: its outputs, or its error (the fixed code under a data policy).
protocol::AgentMessage graph_closing_message(const protocol::ServerMessage::GraphRequest& request,
                                             Result<graph::GraphRunOutput> outcome);

}  // namespace node_lib::agent
