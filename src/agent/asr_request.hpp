// One batch transcription request of the relay ("asr_request"), from registration to the one
// "asr_response" or "asr_error" it is answered with.
#pragma once

#include <string>

#include "agent/session_context.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/requests.hpp"
#include "protocol/server_message.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

inline constexpr char kAsrPrompt[] = "remote audio";
inline constexpr char kAsrModel[] = "ostrel speech transcribe";

// Registers the request in the batch-transcription registry, takes the gate, transcribes and
// answers. Fails only for a duplicate id ("ASR {asr_id} is already running": nothing is sent or
// emitted) or a reply that cannot be queued; every failure of the transcription is an "asr_error".
async::Awaitable<Status> execute_asr_request(SharedContext session, protocol::ServerMessage::AsrRequest request);

// Transcribes in the runtime's "asr" area and turns the outcome into the reply: the output, or the
// failure's outermost text unchanged.
async::Awaitable<protocol::AgentMessage> build_asr_result(runtime::Runtime runtime,
                                                          protocol::ServerMessage::AsrRequest request,
                                                          async::CancelReceiver cancel);

}  // namespace node_lib::agent
