// The frame rules the three relay-to-node families share: one JSON object, tagged by "type", whose
// tag faults carry the position and whose field faults do not. Internal to the protocol module.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "support/json_read.hpp"
#include "support/result.hpp"

namespace node_lib::protocol::detail {

struct Frame {
  json::Document document;
  std::size_t tag = 0;  // index into the family's tag table; the table's size for an unknown tag
  // Set when text follows the object: reported only once the fields have read cleanly, as a
  // streaming reader would meet it after the message.
  std::optional<Error> trailing;
};

// Parses the frame and reads its tag. `family` is the family's name, e.g. "ServerMessage".
Result<Frame> read_frame(std::string_view text, std::string_view family, std::span<const std::string_view> tags);

// Decodes one frame of family F: `read(root, tag_index, out.value)` reads the variant's fields from
// the frame's object (the "type" member among them, which no variant names).
template <class F, class Read>
Result<F> decode_frame(std::string_view text, std::string_view family, std::span<const std::string_view> tags,
                       Read&& read) {
  Result<Frame> frame = read_frame(text, family, tags);
  if (!frame) return std::move(frame).error();
  F out;
  if (json::Outcome fault = read(frame->document.root(), frame->tag, out.value)) {
    return fault->error(json::Positions::omit);
  }
  if (frame->trailing) return std::move(*frame->trailing);
  return out;
}

// Reads variant T of `out` with `read` (`Outcome(Value, T&)`); `out` is set only on success.
template <class T, class V, class Read>
json::Outcome read_variant(json::Value root, V& out, Read&& read) {
  T item{};
  if (json::Outcome fault = read(root, item)) return fault;
  out.template emplace<T>(std::move(item));
  return std::nullopt;
}

// A variant whose one field is a required text, e.g. "cancel" with "job_id".
template <class T, class V>
json::Outcome read_id_variant(json::Value root, V& out, std::string_view expectation, std::string_view key,
                              std::string T::*field) {
  return read_variant<T>(root, out, [&](json::Value v, T& item) {
    json::ObjectReader r(v, expectation);
    r.required(key, item.*field);
    return r.finish();
  });
}

}  // namespace node_lib::protocol::detail
