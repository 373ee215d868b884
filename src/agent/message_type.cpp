#include "agent/message_type.hpp"

#include "support/json_scan.hpp"

namespace node_lib::agent {

std::optional<std::string> message_type(std::string_view text) { return json::root_string_member(text, "type"); }

FrameFamily frame_family(const std::optional<std::string>& type) {
  if (!type) return FrameFamily::request;
  if (*type == "asr_stream_start" || *type == "asr_stream_stop" || *type == "asr_stream_cancel") {
    return FrameFamily::live_asr_control;
  }
  if (*type == "talk_request" || *type == "talk_cancel") return FrameFamily::talk;
  if (*type == "ocr_request" || *type == "ocr_cancel") return FrameFamily::ocr;
  return FrameFamily::request;
}

bool is_live_asr_control(std::string_view text) {
  return frame_family(message_type(text)) == FrameFamily::live_asr_control;
}

}  // namespace node_lib::agent
