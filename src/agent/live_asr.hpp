// The relay's live transcription controls and audio frames, carried to the session's table. They run
// in the reading loop, one at a time and in arrival order, and are complete when they return: a
// session exists before its first audio frame is looked at, and a stop comes after the audio sent
// before it. Nothing fails towards the caller and nothing is logged: every refusal is an error event
// of the live session concerned.
#pragma once

#include <string>

#include "agent/session_context.hpp"
#include "protocol/server_message.hpp"
#include "support/executor.hpp"

namespace node_lib::agent {

// "asr_stream_start".
async::Awaitable<void> start_live_asr(SessionContext context, protocol::ServerMessage::AsrStreamStart message);
// "asr_stream_stop" (`cancel` false: the runtime finishes the queued audio) or "asr_stream_cancel".
async::Awaitable<void> stop_live_asr(SessionContext context, std::string session_id, bool cancel);
// One binary frame of the relay.
async::Awaitable<void> feed_live_asr(SessionContext context, std::string frame);
// The teardown's step: every live session is cancelled (its runtime killed, the gate freed once its
// runner has ended).
async::Awaitable<void> cancel_live_asr(SessionContext context);

}  // namespace node_lib::agent
