/*
 * Scans text without copying it: the splitters and the trimmer return views into the caller's
 * buffer, which must outlive them. Word splitting asks a helper at each position for the
 * white-space length there, and the integer parser builds its value through the checked arithmetic
 * at the end. The number parsers reject bad input as a whole rather than return the part that was
 * readable.
 */
#include "support/plain_text.hpp"

#include "support/trim.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace node_lib::text {
namespace {

// Length of the White_Space character that starts at `i`, or 0. White space is what the shared
// trim removes; no such character is longer than three bytes.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Shortest first: U+3000 (E3 80 80) fails at one and two bytes as malformed and matches at
  // three.
  for (std::size_t len = 1; len <= 3 && i + len <= s.size(); ++len) {
    if (trim_unicode(s.substr(i, len)).empty()) return len;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) {
      if (!in_word) start = i;
      in_word = true;
      ++i;
      continue;
    }
    if (in_word) words.push_back(s.substr(start, i - start));
    in_word = false;
    i += n;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // Only a "\r" that precedes a "\n" goes: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto next = checked_mul(v, 10);
    if (!next) return std::nullopt;
    // 18446744073709551616 passes the multiplication, at 18446744073709551610, and fails here on
    // adding 6, one above the maximum.
    const auto sum = checked_add(*next, static_cast<std::uint64_t>(c - '0'));
    if (!sum) return std::nullopt;
    v = *sum;
  }
  return v;
}

std::optional<double> parse_f64(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  // from_chars takes no leading "+", so it is removed here; "+-1" still fails, because "-" is
  // skipped only without a plus.
  if (plus) s.remove_prefix(1);
  std::string_view body = s;
  if (!plus && !body.empty() && body.front() == '-') body.remove_prefix(1);
  // from_chars would also take "inf" and "nan"; only plain decimal forms are numbers here.
  if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) {
    return std::nullopt;
  }
  double v = 0;
  const char* const end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  // A ptr short of the end means trailing text, as in "1.5x".
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace node_lib::text
