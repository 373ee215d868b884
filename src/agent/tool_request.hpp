// The agent's side of a relay tool request: the work gate, the page's job events, the early
// progress message, the cancel registration, the tool run and the report of its outcome.
#pragma once

#include "agent/session_context.hpp"
#include "plugins/tool_run.hpp"
#include "protocol/server_message.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <string>

namespace node_lib::agent {

// The tool run itself, with the session's runtime and tool environment.
async::Awaitable<Result<plugins::ToolRunOutcome>> run_tool(SessionContext context, protocol::ToolRequest request,
                                                           std::string tool_id, std::string upload_url_base,
                                                           async::CancelReceiver cancel);

// Waits for the gate (source "relay", the tool id), runs the tool and sends "tool_result" or
// "tool_error"; a cancelled run sends nothing to the relay. Fails only when the final message cannot
// be queued. The permit is released on every path.
async::Awaitable<Status> handle_tool_request(SharedContext session, protocol::ServerMessage::ToolRequest message);

}  // namespace node_lib::agent
