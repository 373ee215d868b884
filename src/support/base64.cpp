/*
 * Encodes bytes with the standard padded alphabet, and decodes both the standard and the URL-safe
 * one. The three decoders share one routine and differ only in the lookup table and in whether
 * padding is required. Decoding is strict: a foreign symbol, whitespace included, an impossible
 * length or stray trailing bits give an error instead of partial output.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>

namespace node_lib::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Maps each byte to its 6-bit value, with -1 for bytes outside the alphabet. "=" is outside both,
// so padding in the wrong place fails as an invalid symbol.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrlSafe);

Error invalid_symbol(unsigned char c, size_t offset) {
  return Error("invalid base64 symbol " + std::to_string(c) + " at offset " + std::to_string(offset));
}

// Decodes `text`; `padded` decides whether the length must be a multiple of four with "=" filling the
// last group. Bits left over in the last symbol must be zero, so every text has one decoding.
Result<std::string> decode_with(std::string_view text, const Table& table, bool padded) {
  size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return Error("invalid base64 length " + std::to_string(text.size()));
    size_t pads = 0;
    // At most two "=" are stripped. "A===" keeps "A=", whose "=" is then refused at offset 1.
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  }
  // A single symbol left over holds 6 bits, too few for a byte.
  if (data_len % 4 == 1) return Error("invalid base64 length " + std::to_string(text.size()));

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int8_t v = table[c];
    if (v < 0) return invalid_symbol(c, i);
    // Old bits may shift out at the top of acc: at most 6 are still unread here, so only the low
    // 12 matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "TQ==" gives 19 and 16, so acc is 1232: the upper 8 of its 12 bits are 77, "M", and the lower
  // 4 are zero. "TR==" ends in 1233, whose leftover 1 is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Error("invalid base64 last symbol at offset " + std::to_string(data_len - 1));
  }
  if (padded && (text.size() - data_len) != (4 - data_len % 4) % 4) {
    return invalid_symbol('=', data_len);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    // "Man" becomes 0x4D616E and is written as "TWFu".
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kStandard[(n >> 18) & 63]);
    out.push_back(kStandard[(n >> 12) & 63]);
    out.push_back(kStandard[(n >> 6) & 63]);
    out.push_back(kStandard[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte fills two symbols, its last 2 bits padded with four zeros: "M" becomes "TQ==". Two
  // bytes fill three, so "Ma" becomes "TWE=".
  if (rest == 1) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out.push_back(kStandard[(n >> 18) & 63]);
    out.push_back(kStandard[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out.push_back(kStandard[(n >> 18) & 63]);
    out.push_back(kStandard[(n >> 12) & 63]);
    out.push_back(kStandard[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> decode(std::string_view text) { return decode_with(text, kStandardTable, true); }
// Takes "TQ" but refuses "TQ==", since "=" counts as an ordinary symbol here.
Result<std::string> decode_url_unpadded(std::string_view text) { return decode_with(text, kUrlTable, false); }
Result<std::string> decode_url_padded(std::string_view text) { return decode_with(text, kUrlTable, true); }

}  // namespace node_lib::base64
