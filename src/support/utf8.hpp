// UTF-8 helpers for text that comes from outside (child output, environment values, file names).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::text {

// Whether `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Why `s` is not well-formed UTF-8, in the decoder's words: "invalid utf-8 sequence of <n> bytes
// from index <i>" (n: the maximal invalid subpart) or "incomplete utf-8 byte sequence from index <i>"
// (the text ends inside a sequence). Nothing for well-formed text.
std::optional<std::string> utf8_error(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal invalid
// subpart (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string utf8_lossy(std::string_view s);
// The same, handing well-formed text back without a copy.
std::string utf8_lossy(std::string&& s);

// The scalar values of `s`; nothing when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s);
// Scalar values (assumed valid: no surrogates, nothing above U+10FFFF) written as UTF-8.
std::string encode_utf8(std::u32string_view s);

// The first `max_chars` characters (code points) of well-formed UTF-8 `s`.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars);

}  // namespace node_lib::text
