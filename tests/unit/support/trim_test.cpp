#include "support/trim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TrimUnicode, RemovesWhiteSpaceByTheUnicodeProperty) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\ra b\r\n", "a b"},
      {"\xc2\xa0x\xc2\x85", "x"},                        // NBSP, NEL
      {"\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\x83", "x"},    // ideographic space, line separator, em space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                // zero width space is not white space
      {"\xc3\xa9 ", "\xc3\xa9"},
      {" \xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
      {"\xc0\xa0x", "\xc0\xa0x"},                        // an overlong space is not decoded
      {"x\xa0", "x\xa0"},                                // a stray continuation byte stays
  };
  for (const Case& c : cases) EXPECT_EQ(node_lib::text::trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
