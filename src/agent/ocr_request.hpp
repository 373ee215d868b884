// One text-recognition request of the relay ("ocr_request"), from registration to the one
// "ocr_response" or "ocr_error" it is answered with.
#pragma once

#include "agent/session_context.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/talk_ocr_message.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

inline constexpr char kOcrPrompt[] = "remote image";
inline constexpr char kOcrModel[] = "ostrel vision ocr";

// Registers the request in the text-recognition registry, takes the gate, recognises and answers.
// Fails only for a duplicate id ("OCR {ocr_id} is already running": nothing is sent or emitted) or
// a reply that cannot be queued; every failure of the recognition is an "ocr_error".
async::Awaitable<Status> execute_ocr_request(SharedContext session, protocol::OcrServerMessage::OcrRequest request);

// Recognises in the runtime's "ocr" area and turns the outcome into the reply: the text, or the
// failure's outermost text.
async::Awaitable<protocol::AgentMessage> build_ocr_result(runtime::Runtime runtime,
                                                          protocol::OcrServerMessage::OcrRequest request,
                                                          async::CancelReceiver cancel);

}  // namespace node_lib::agent
