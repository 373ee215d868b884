/*
 * Checks version parsing and ordering, then UTF-8 decoding in its lossy and strict forms. Versions
 * are parsed first and the parsed values compared, once with build metadata counted and once
 * without. The lossy decoder repairs bad bytes with a replacement character where the strict one
 * refuses the whole text, so similar malformed sequences appear in both tables with different
 * outcomes.
 */
#include "support/semver.hpp"
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace node_lib;

TEST(Semver, ReadsStrictly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Leading zeros are refused in the three core numbers and in a numeric pre-release part
  // ("1.2.3-01"), but allowed in build metadata ("+build.007"). The last row's major number has
  // twenty digits and exceeds 64 bits.
  const std::vector<Case> cases = {
      {"1.2.3", true},          {"0.0.0", true},          {"1.0.0-rc.1", true},  {"1.0.0-x-y.7z", true},
      {"1.0.0+build.007", true}, {"1.0.0-a+b", true},     {"1.2", false},        {"1.2.3.4", false},
      {"01.2.3", false},        {"1.2.3-", false},        {"1.2.3-01", false},   {"1.2.3+", false},
      {"1.2.3-a..b", false},    {" 1.2.3", false},        {"v1.2.3", false},     {"1.2.3-é", false},
      {"", false},              {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(semver::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(Semver, OrdersByPrecedenceThenBuild) {
  // Ascending.
  const std::vector<std::string> order = {"1.0.0-1",     "1.0.0-2",     "1.0.0-10",  "1.0.0-alpha",
                                          "1.0.0-alpha.1", "1.0.0-beta", "1.0.0",     "1.0.0+1",
                                          "1.0.0+2",     "1.0.0+a",     "1.0.1",     "1.10.0", "2.0.0"};
  // Neighbours are compared in both directions. Numeric parts compare as numbers, so 2 comes
  // before 10, and they sort below words; a pre-release sorts below its release, and a build sorts
  // above the same version without one.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = semver::parse(order[i]), b = semver::parse(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_TRUE(semver::compare(*a, *b) < 0) << order[i] << " < " << order[i + 1];
    EXPECT_TRUE(semver::compare(*b, *a) > 0) << order[i + 1] << " > " << order[i];
  }
  auto plain = semver::parse("1.0.0"), built = semver::parse("1.0.0+7");
  // Precedence alone ignores the build, so 1.0.0 and 1.0.0+7 are equal here although compare()
  // orders such pairs.
  EXPECT_TRUE(semver::compare_precedence(*plain, *built) == 0);
  EXPECT_TRUE(semver::compare(*plain, *plain) == 0);
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xef\xbf\xbd";
  // One replacement stands for the longest prefix that could still have begun a valid character.
  // E2 82 is such a prefix and gives one; after ED the byte A0 is not allowed, so ED, A0 and 80
  // give one each.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xc0\xaf", r + r},                   // overlong lead bytes are never valid
      {"\xe2\x82", r},                       // truncated at the end: one replacement
      {"\xe2\x82x", r + "x"},
      {"\xed\xa0\x80", r + r + r},           // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xf0\x9f\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
    // The same answer is wanted when the argument is an rvalue. A copy is moved because c.in is
    // still needed for the message.
    std::string moved = c.in;
    EXPECT_EQ(text::utf8_lossy(std::move(moved)), c.out) << c.in;
  }
}

TEST(Utf8, DecodeIsStrictAndEncodeInvertsIt) {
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
    const auto got = text::decode_utf8(c.bytes);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    // Encoding can be checked only for accepted rows, and must give back the same bytes.
    if (got) {
      EXPECT_EQ(text::encode_utf8(*got), c.bytes) << c.name;
    }
  }
  EXPECT_EQ(text::decode_utf8("a\xC3\xA9"), std::u32string(U"a\u00e9"));
}

TEST(Utf8, PrefixCountsCharacters) {
  // The limit counts characters, not bytes: two characters here take three bytes, and the two-byte
  // one is not cut in half.
  EXPECT_EQ(text::utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(text::utf8_prefix("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(text::utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(text::utf8_prefix("abc", 0), "");
}

}  // namespace
