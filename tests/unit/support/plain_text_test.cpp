/*
 * Table-driven checks of text splitting, strict number parsing and overflow-checked arithmetic.
 * Each table pairs an input with the exact result wanted, and its loop streams the input into the
 * failure message so that a failing row names itself. Refused text and overflowing sums are
 * expected as an empty optional, not as an exception or a clamped value.
 */
#include "support/plain_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::text {
namespace {

using Words = std::vector<std::string_view>;

TEST(PlainText, SplitWhitespace) {
  struct Case {
    std::string text;
    Words want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n", {}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"x\xc2\xa0y\xe3\x80\x80z", {"x", "y", "z"}},            // NBSP, ideographic space
      {"\xe2\x80\xa8lead", {"lead"}},                          // line separator
      {"\xc2\xa9 \xe2\x82\xac", {"\xc2\xa9", "\xe2\x82\xac"}},  // other multibyte text is kept
      {"bad\xff\xc2 byte", {"bad\xff\xc2", "byte"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.text), c.want) << c.text;
}

TEST(PlainText, Lines) {
  struct Case {
    std::string text;
    Words want;
  };
  // A newline ends a line rather than separating two: "one\n" gives one line, "\n" gives one empty
  // line and "" gives none. A carriage return is dropped only right before a newline.
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"\n", {""}},
      {"lone\rcarriage", {"lone\rcarriage"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.text), c.want) << c.text;
}

TEST(PlainText, UnsignedNumbers) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must give nullopt, not
  // wrap to 0.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << c.text;
}

TEST(PlainText, FloatingNumbers) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // Digits on one side of the point are enough, so ".5" and "5." parse but "." does not. 1e999
  // exceeds the range of a double and must not become infinity.
  const std::vector<Case> cases = {
      {"2.50", 2.5},   {"+1", 1.0},   {"-0.5", -0.5},  {".5", 0.5},          {"5.", 5.0},
      {"1e3", 1000.0}, {"1e", std::nullopt},           {"inf", std::nullopt}, {"nan", std::nullopt},
      {"", std::nullopt},  {".", std::nullopt},        {"+-1", std::nullopt}, {"1e999", std::nullopt},
      {"0x10", std::nullopt}, {"1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.want) << c.text;
}

TEST(PlainText, CheckedArithmetic) {
  // 2^32 * 2^31 = 2^63 still fits in 64 bits; 2^64 on the next line does not.
  EXPECT_EQ(checked_mul(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_EQ(checked_mul(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(checked_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(checked_add(UINT64_MAX, 1), std::nullopt);
}

}  // namespace
}  // namespace node_lib::text
