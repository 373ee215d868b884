// Relay frames are outside input: every decoder of the session's reading loop must refuse or decode
// any text without fault, and the routing helper must agree with the decoder about which frames hold
// one JSON object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/message_type.hpp"
#include "protocol/requests.hpp"
#include "protocol/server_message.hpp"
#include "protocol/talk_ocr_message.hpp"
#include "support/json_scan.hpp"
#include "support/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto type = agent::message_type(text);
  // The type read without a tree must be the one the whole tree holds.
  std::optional<std::string> from_tree;
  if (auto document = json::parse(text)) {
    if (auto member = document->root().find_last("type"); member && member->is_string()) {
      from_tree = std::string(member->as_string());
    }
  }
  if (type != from_tree) __builtin_trap();
  // The structure-only read agrees on every JSON text, and the routing built on it on every text.
  const bool is_json = json::parse(text).ok();
  if (is_json && json::peek_root_string_member(text, "type") != from_tree) __builtin_trap();
  if (agent::route_family(text) != agent::frame_family(type)) __builtin_trap();
  auto message = protocol::decode_server_message(text);
  if (message.ok()) {
    if (!type) __builtin_trap();  // a decoded frame holds exactly one string tag
    if (const auto* tool = message->get_if<protocol::ServerMessage::ToolRequest>()) {
      (void)protocol::encode_tool_request_pretty(tool->request);
    }
    if (const auto* job = message->get_if<protocol::ServerMessage::Job>(); job && !job->request) __builtin_trap();
  }
  (void)protocol::decode_talk_server_message(text);
  (void)protocol::decode_ocr_server_message(text);
  return 0;
}
