#include "protocol/server_message_envelope.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace node_lib::protocol::detail {

namespace {

constexpr std::string_view trailing_message = "trailing characters at line ";

// The byte offset of a position that lies inside `text` (column 1 is a line's first byte).
std::size_t offset_of(std::string_view text, json::Position at) {
  std::size_t offset = 0;
  for (std::uint32_t line = 1; line < at.line; ++line) {
    const std::size_t newline = text.find('\n', offset);
    if (newline == std::string_view::npos) return text.size();
    offset = newline + 1;
  }
  return std::min(text.size(), offset + (at.column == 0 ? 0 : at.column - 1));
}

// "trailing characters at line L column C" -> the position, or nothing for any other text.
std::optional<json::Position> trailing_position(const std::string& message) {
  if (message.rfind(trailing_message, 0) != 0) return std::nullopt;
  unsigned long line = 0;
  unsigned long column = 0;
  if (std::sscanf(message.c_str() + trailing_message.size(), "%lu column %lu", &line, &column) != 2) {
    return std::nullopt;
  }
  return json::Position{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
}

}  // namespace

Result<Frame> read_frame(std::string_view text, std::string_view family, std::span<const std::string_view> tags) {
  std::optional<Error> trailing;
  Result<json::Document> document = json::parse(text);
  if (!document) {
    // A message followed by more text: read the message first, so its own faults come first.
    const auto at = trailing_position(document.error().message());
    if (!at) return std::move(document).error();
    trailing = document.error();
    document = json::parse(text.substr(0, offset_of(text, *at)));
    if (!document) return std::move(*trailing);
  }

  const json::Value root = document->root();
  const std::string expectation = "internally tagged enum " + std::string(family);
  if (!root.is_object()) return json::invalid_type(root, expectation).error(json::Positions::append);

  std::optional<std::string_view> tag;
  for (const json::Member& m : root.members()) {
    if (m.key != "type") continue;
    if (tag) return json::duplicate_field("type", m.key_end).error(json::Positions::append);
    if (!m.value.is_string()) {
      return json::invalid_type(m.value, json::expect::variant_identifier).error(json::Positions::append);
    }
    tag = m.value.as_string();
  }
  if (!tag) return json::missing_field("type", root.end()).error(json::Positions::append);

  std::size_t index = 0;
  while (index < tags.size() && tags[index] != *tag) ++index;
  return Frame{std::move(*document), index, std::move(trailing)};
}

}  // namespace node_lib::protocol::detail
