#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace node_lib::text {
namespace {

TEST(Utf8Error, NamesTheFirstFaultLikeTheDecoder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"ASCII", "abc", std::nullopt},
      {"two-byte letter", "a\xC3\xA9", std::nullopt},
      {"stray continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"invalid lead at the end", "a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong lead", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad second byte", "\xE2(\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", "x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"bad fourth byte", "\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ends after a lead", "ok\xE2", "incomplete utf-8 byte sequence from index 2"},
      {"ends inside four bytes", "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"first fault wins", "\xC3\xA9\x80\xE2", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error(c.bytes), c.error) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace node_lib::text
