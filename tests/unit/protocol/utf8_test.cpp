/*
 * Checks that strict decoding accepts well-formed UTF-8 alone and round-trips through the encoder,
 * and that repair substitutes malformed bytes and keeps the rest.
 */
#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace node_lib::protocol {
namespace {

TEST(Utf8, DecodeIsStrict) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii and every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA8", true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"truncated", "\xE2\x82", false},
      {"stray continuation", "\x80", false},
      {"bad continuation", "\xC3\x28", false},
  };
  for (const Case& c : cases) {
    const auto got = decode_utf8(c.bytes);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    if (got) {
      EXPECT_EQ(encode_utf8(*got), c.bytes) << c.name;
    }
  }
  EXPECT_EQ(decode_utf8("a\xC3\xA9"), std::u32string(U"a\u00e9"));
}

TEST(Utf8, RepairReplacesOnlyMalformedBytes) {
  EXPECT_EQ(repair_utf8("plain \xC3\xA9"), "plain \xC3\xA9");
  // Replacement is per byte: 0xFF gives one U+FFFD and the truncated pair E2 82 gives two. The
  // literal is split after \xFF because the following "a" would otherwise be read as another hex
  // digit.
  EXPECT_EQ(repair_utf8("\xFF" "a\xE2\x82"), "\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repair_utf8(""), "");
}

}  // namespace
}  // namespace node_lib::protocol
