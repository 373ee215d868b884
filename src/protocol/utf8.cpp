/*
 * Converts between UTF-8 and scalar values and repairs malformed text, using one helper that reads
 * a checked scalar and one that writes a scalar. Decoding and repair both advance by the length
 * the reader returns; decoding gives up at the first malformed byte, while repair replaces it and
 * goes on.
 */
#include "protocol/utf8.hpp"

#include <cstddef>
#include <utility>

namespace node_lib::protocol {
namespace {

struct Scalar {
  char32_t value;
  std::size_t length;
};

// The scalar value starting at s[i], or nothing when the bytes there are not well-formed.
std::optional<Scalar> scalar_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(). Where char is signed, a byte from 0x80 up would be negative without the
  // cast and pass for ASCII.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Scalar{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit patterns alone let these through: C0 80 gives 0, below its minimum 0x80, and ED A0 80
  // gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Scalar{cp, len};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  // Each scalar takes at least one byte, so this is never too small.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::optional<Scalar> c = scalar_at(s, i);
    if (!c) return std::nullopt;
    out += c->value;
    i += c->length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string repair_utf8(std::string text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::optional<Scalar> c = scalar_at(text, i);
    if (!c) break;
    i += c->length;
  }
  if (i == text.size()) return text;  // the common case: nothing to repair, no copy

  std::string out(text, 0, i);
  // A replacement turns one byte into three, so the spare 16 covers eight of them before the
  // string must grow.
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    if (const std::optional<Scalar> c = scalar_at(text, i)) {
      out.append(text, i, c->length);
      i += c->length;
    } else {
      append_utf8(out, 0xFFFD);
      // One byte only, so that what follows is read afresh: E2 82 41 becomes two U+FFFD and then
      // "A".
      ++i;
    }
  }
  return out;
}

}  // namespace node_lib::protocol
