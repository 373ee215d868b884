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

FrameFamily route_family(std::string_view text) {
  // A text that is not JSON may peek as anything; it is a request unless the whole check says
  // otherwise, and the whole check never says otherwise for one.
  const FrameFamily peeked = frame_family(json::peek_root_string_member(text, "type"));
  return peeked == FrameFamily::request ? peeked : frame_family(message_type(text));
}

}  // namespace node_lib::agent
