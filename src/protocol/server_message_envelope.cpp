/*
 * Parses one frame, finds its single "type" member and turns the tag into an index into the
 * caller's table, leaving the other members to the caller.
 */
#include "protocol/server_message_envelope.hpp"

#include <string>

namespace node_lib::protocol::detail {

Result<Frame> read_frame(std::string_view text, std::string_view family, std::span<const std::string_view> tags) {
  // A message followed by more text is read first, so that its own faults come before the trailing text.
  std::optional<Error> trailing;
  Result<json::Document> document = json::parse_leading(text, trailing);
  if (!document) return std::move(document).error();

  const json::Value root = document->root();
  const std::string expectation = "internally tagged enum " + std::string(family);
  if (!root.is_object()) return json::invalid_type(root, expectation).error(json::Positions::append);

  std::optional<std::string_view> tag;
  for (const json::Member& m : root.members()) {
    if (m.key != "type") continue;
    // A repeated "type" is refused even when both values are equal; the loop runs on past the
    // first to notice it.
    if (tag) return json::duplicate_field("type", m.key_end).error(json::Positions::append);
    if (!m.value.is_string()) {
      return json::invalid_type(m.value, json::expect::kVariantIdentifier).error(json::Positions::append);
    }
    tag = m.value.as_string();
  }
  if (!tag) return json::missing_field("type", root.end()).error(json::Positions::append);

  // With 19 tags, a match gives 0 to 18 and an unknown tag 19, which is no fault here.
  std::size_t index = 0;
  while (index < tags.size() && tags[index] != *tag) ++index;
  return Frame{std::move(*document), index, std::move(trailing)};
}

}  // namespace node_lib::protocol::detail
