#include "support/env.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using node_lib::env::Env;

TEST(Env, FromHoldsExactlyTheGivenVariables) {
  const Env env = Env::from({{"A", "1"}, {"EMPTY", ""}, {"RAW", "\xff\xfe"}, {"SPACED", " x "}});
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"A", "1"},
      {"EMPTY", ""},              // set but empty is not unset
      {"RAW", "\xff\xfe"},        // bytes as given, not checked for UTF-8
      {"SPACED", " x "},          // not trimmed
      {"a", std::nullopt},        // names are case-sensitive
      {"B", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(env.get(c.name), c.want) << c.name;
  EXPECT_EQ(Env::from({}).get("PATH"), std::nullopt);
}

TEST(Env, CopiesShareTheLookup) {
  int calls = 0;
  const Env counting([&calls](std::string_view name) -> std::optional<std::string> {
    ++calls;
    return std::string(name) + "!";
  });
  const Env copy = counting;  // NOLINT: the copy is the point
  EXPECT_EQ(copy.get("X"), "X!");
  EXPECT_EQ(counting.get("Y"), "Y!");
  EXPECT_EQ(calls, 2);
}

// The only test that touches the process environment: it is what Env::process reads.
TEST(Env, ProcessReadsTheEnvironmentAtEachGet) {
  constexpr const char* kName = "NODE_LIB_ENV_TEST_VARIABLE";
  const Env env = Env::process();
  ::unsetenv(kName);
  EXPECT_EQ(env.get(kName), std::nullopt);
  ASSERT_EQ(::setenv(kName, "first", 1), 0);
  EXPECT_EQ(env.get(kName), "first");
  ASSERT_EQ(::setenv(kName, "", 1), 0);
  EXPECT_EQ(env.get(kName), "");
  ::unsetenv(kName);
  EXPECT_EQ(env.get(kName), std::nullopt);
}

}  // namespace
