/*
 * Checks how the node's configuration directory is chosen. The rule is a plain function of two
 * values, so a table can test it without touching the environment. ConfigDir wraps a resolver that
 * runs on each resolve call, whether it reads the environment, returns a fixed path or fails.
 */
#include "platform/config_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace node_lib;

TEST(ConfigDir, FollowsTheXdgRule) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // empty: an error
  };
  // An empty variable counts as unset, for the home directory too. An absolute XDG value is enough
  // without a home directory.
  const std::vector<Case> cases = {
      {"/x/conf", "/home/u", "/x/conf/com.ostrel.node"},
      {nullptr, "/home/u", "/home/u/.config/com.ostrel.node"},
      {"", "/home/u", "/home/u/.config/com.ostrel.node"},
      {"relative/conf", "/home/u", "/home/u/.config/com.ostrel.node"},  // relative values are ignored
      {"/x/conf", nullptr, "/x/conf/com.ostrel.node"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    Result<std::filesystem::path> dir = platform::user_config_dir(c.xdg, c.home);
    if (c.want.empty()) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(),
                "no configuration directory: neither XDG_CONFIG_HOME nor a home directory is set");
    } else {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(dir->string(), c.want);
    }
  }
}

TEST(ConfigDir, UserDirectoryReadsTheEnvironmentAtEachResolve) {
  // Created before the variable is set, so a value read at construction would fail both checks
  // below.
  const platform::ConfigDir dirs = platform::ConfigDir::user();
  ::setenv("XDG_CONFIG_HOME", "/tmp/first", 1);
  EXPECT_EQ(dirs.resolve()->string(), "/tmp/first/com.ostrel.node");
  ::setenv("XDG_CONFIG_HOME", "/tmp/second", 1);
  EXPECT_EQ(dirs.resolve()->string(), "/tmp/second/com.ostrel.node");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ConfigDir, FixedAndCustomResolvers) {
  EXPECT_EQ(platform::ConfigDir::at("/some/dir").resolve()->string(), "/some/dir");
  // The resolver's own error must reach the caller unchanged.
  const platform::ConfigDir failing([]() -> Result<std::filesystem::path> { return make_error("no dir"); });
  EXPECT_EQ(failing.resolve().error().message(), "no dir");
}

}  // namespace
