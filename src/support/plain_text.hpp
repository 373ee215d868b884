// Small scanners for the plain text that system tools and kernel files print: trimming and word
// splitting on Unicode White_Space, line splitting, and strict number parsing with checked arithmetic.
// Inputs are UTF-8 (or at least ASCII-compatible); nothing here allocates beyond the returned lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace node_lib::text {

// `s` without leading and trailing White_Space characters (ASCII ones and the UTF-8 encoded
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);

// The non-empty runs of `s` between White_Space characters, in order.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The lines of `s`, split at "\n" with one "\r" before it removed; a final line ending does not
// start another line, so an empty text has no lines.
std::vector<std::string_view> lines(std::string_view s);

// `s` without every trailing `c`.
std::string_view strip_trailing(std::string_view s, char c);

// An unsigned decimal integer: an optional "+" and one or more ASCII digits, nothing else.
// Nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// A finite decimal floating-point number: an optional sign, digits with an optional fraction (either
// part may be empty, not both) and an optional exponent. "inf", "nan" and values beyond the double
// range give nothing.
std::optional<double> parse_f64(std::string_view s);

// Checked unsigned arithmetic: nothing on overflow.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b);

}  // namespace node_lib::text
