// The failure text of a finished command.
#include "plugins/command_failure.hpp"

#include <gtest/gtest.h>

namespace node_lib::plugins {
namespace {

// Feeds finished commands to command_failure_detail, which returns standard error trimmed, or
// trimmed standard output when standard error is blank. An invalid byte counts as text and becomes
// U+FFFD, so "\xff" on standard error still wins over "x".
TEST(CommandFailureDetail, StandardErrorElseStandardOutput) {
  struct Case {
    const char* out;
    const char* err;
    const char* want;
  };
  const Case cases[] = {
      {"out", "  err text \n", "err text"},
      {" out text\n", " \t\n", "out text"},
      {"", "", ""},
      {"\xe2\x80\x83 wide \xe3\x80\x80", "", "wide"},  // Unicode blanks trimmed too
      {"", "bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"x", "\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    platform::Output output{platform::ExitStatus{true, 1}, c.out, c.err};
    EXPECT_EQ(command_failure_detail(output), c.want) << c.out << "|" << c.err;
  }
}

}  // namespace
}  // namespace node_lib::plugins
