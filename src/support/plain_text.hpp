// Small scanners for the plain text that system tools and kernel files print: word splitting on
// Unicode White_Space (trimming is support/trim.hpp), line splitting, and strict number parsing with
// checked arithmetic. Inputs are UTF-8 (malformed bytes are never white space).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace node_lib::text {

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
