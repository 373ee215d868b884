// Strict UTF-8 helpers for the protocol's own text checks (hosting labels, outgoing frames).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace node_lib::protocol {

// The scalar values of `s`; nothing when it is not well-formed UTF-8 (overlong forms, surrogates,
// values past U+10FFFF, stray or truncated sequences).
std::optional<std::u32string> decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);

// `text` with every malformed byte replaced by U+FFFD; well-formed text comes back unchanged.
std::string repair_utf8(std::string text);

}  // namespace node_lib::protocol
