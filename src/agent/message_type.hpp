// How the relay session picks a decoder: it reads a frame's "type" from the frame's structure first,
// without a tree; the decoder the frame goes to reads it whole, once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace node_lib::agent {

// The string value of "type" when the whole text is one JSON object whose (last) "type" is a string;
// nothing for any other text. Never fails.
std::optional<std::string> message_type(std::string_view text);

// Where the reading loop sends a frame, by its type.
enum class FrameFamily {
  live_asr_control,  // "asr_stream_start", "asr_stream_stop", "asr_stream_cancel"
  talk,              // "talk_request", "talk_cancel"
  ocr,               // "ocr_request", "ocr_cancel"
  request,           // any other type, or none
};
FrameFamily frame_family(const std::optional<std::string>& type);

// frame_family(message_type(text)), always, at less cost for the frames that matter: the text's
// structure alone decides the common family (any request), whose decoder checks the whole text
// anyway; only a frame that looks like one of the others is checked whole here.
FrameFamily route_family(std::string_view text);

}  // namespace node_lib::agent
