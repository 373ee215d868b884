#include "agent/message_type.hpp"

#include "support/json_value.hpp"

namespace node_lib::agent {

std::optional<std::string> message_type(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::nullopt;
  const auto type = document->root().find_last("type");
  if (!type || !type->is_string()) return std::nullopt;
  return std::string(type->as_string());
}

bool is_live_asr_control(std::string_view text) {
  const auto type = message_type(text);
  return type && (*type == "asr_stream_start" || *type == "asr_stream_stop" || *type == "asr_stream_cancel");
}

}  // namespace node_lib::agent
