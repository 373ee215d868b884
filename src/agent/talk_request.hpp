// One speech-synthesis request of the relay ("talk_request"), from registration to the one
// "talk_response" or "talk_error" it is answered with. The audio goes inline (Base64) or is
// uploaded; the WAV file is removed afterwards in every case.
#pragma once

#include "agent/output_upload.hpp"
#include "agent/session_context.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/talk_ocr_message.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

inline constexpr char kTalkContentType[] = "audio/wav";

// Registers the request in the speech-synthesis registry, takes the gate, synthesises, delivers
// and answers. Fails only for a duplicate id ("talk {talk_id} is already running": nothing is sent
// or emitted) or a reply that cannot be queued; every failure of the synthesis or the delivery is
// a "talk_error".
async::Awaitable<Status> execute_talk_request(SharedContext session, protocol::TalkServerMessage::TalkRequest request);

// Synthesises in the runtime's "talk" area, reads the WAV and delivers it (inline when asked, else
// uploaded as "audio/wav"), removes it, and turns the outcome into the reply. The cancel flag is
// watched while the runtime runs only: once the audio exists, it is delivered.
async::Awaitable<protocol::AgentMessage> build_talk_result(runtime::Runtime runtime,
                                                           protocol::TalkServerMessage::TalkRequest request,
                                                           async::CancelReceiver cancel, UploadLimits limits = {});

}  // namespace node_lib::agent
