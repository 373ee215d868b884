#include "support/trim.hpp"

#include <cstdint>

namespace node_lib::text {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at `s[i]` and its length; length 0 when not a well-formed sequence.
// Every white space character takes at most three bytes, so four-byte sequences need no decoding.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  length = 0;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  auto continuation = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1)) {  // C0 and C1 would be overlong
    length = 2;
    return ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                             (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    if (cp < 0x800) return 0xFFFFFFFF;  // overlong
    length = 3;
    return cp;
  }
  return 0xFFFFFFFF;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t length = 0;
    const std::uint32_t cp = decode_at(s, begin, length);
    if (length == 0 || !is_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character (at most three bytes for white space).
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const std::uint32_t cp = decode_at(s, start, length);
    if (length != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace node_lib::text
