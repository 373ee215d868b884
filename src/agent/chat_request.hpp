// The relay's text chat and text embedding requests, from arrival to reply. Both hold the device
// work gate for their whole run and answer with one reply message; the page sees a "node:job" start
// and end event. A chat can be cancelled once it holds the gate; an embedding cannot.
//
// Runs on the session's executor, inside the relay request task of the frame.
#pragma once

#include <string>

#include "agent/session_context.hpp"
#include "protocol/requests.hpp"
#include "protocol/server_message.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// A "chat_request": waits for the gate, closes the resident video session, registers the chat's
// cancel flag (an entry under the same id is replaced), runs the chat, removes the entry, queues
// "chat_response" or "chat_error", emits the end event ("done" or "failed") and releases the gate.
// Fails only when the reply cannot be queued; no end event is emitted then.
async::Awaitable<Status> handle_chat_server_message(SharedContext session, protocol::ServerMessage::ChatRequest message);

// The chat's work: the runtime's trimmed answer, or the failure ("text chat cancelled" once
// `cancel` is raised or its setting side is gone).
async::Awaitable<Result<std::string>> run_chat(runtime::Runtime runtime, protocol::ChatRequest request,
                                               async::CancelReceiver cancel);

// An "embed_request": waits for the gate, closes the resident video session, emits the start event,
// runs the embedding to its end (nothing cancels it), queues "embed_response" or "embed_error",
// emits the end event and releases the gate. Fails only when the reply cannot be queued.
async::Awaitable<Status> handle_embed_request(SharedContext session, protocol::ServerMessage::EmbedRequest message);

}  // namespace node_lib::agent
