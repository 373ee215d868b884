/*
 * Checks how the configuration, cache and data directories are worked out from environment values,
 * with the account's home directory behind them. The first test hands plain values to the rule
 * itself; the later ones go through an Env built from a map or a callback, so the cases don't
 * depend on the variables the test program was started with. A ConfigDir holds a way to find the
 * directory rather than a path, and resolve() runs it, which is why one object can give different
 * answers over time.
 */
#include "platform/files/config_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"

namespace {

using namespace node_lib;

TEST(ConfigDir, FollowsTheXdgRule) {
  struct Case {
    // A null pointer stands for an unset variable and "" for one set to nothing; both must lead to
    // the same fallback. With xdg "relative/conf" and home "/home/u" the result is
    // "/home/u/.config/com.ostrel.node".
    const char* xdg;
    const char* home;
    std::string want;  // empty: an error
  };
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
  // A table the test changes between resolves, as the process environment may change.
  auto vars = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  // The callback holds the same table as the test through the shared pointer, so later changes
  // show in it. The map's transparent comparison lets find() take the string_view without building
  // a string.
  const env::Env changing([vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars->find(name);
    if (it == vars->end()) return std::nullopt;
    return it->second;
  });
  // Made while the table is still empty: a value read here and kept would make each resolve below
  // fail.
  const platform::ConfigDir dirs = platform::ConfigDir::user(changing);
  (*vars)["XDG_CONFIG_HOME"] = "/tmp/first";
  EXPECT_EQ(dirs.resolve()->string(), "/tmp/first/com.ostrel.node");
  (*vars)["XDG_CONFIG_HOME"] = "/tmp/second";
  EXPECT_EQ(dirs.resolve()->string(), "/tmp/second/com.ostrel.node");
  // XDG_CONFIG_HOME has to go first, since it would win over HOME.
  vars->erase("XDG_CONFIG_HOME");
  (*vars)["HOME"] = "/home/u";
  EXPECT_EQ(dirs.resolve()->string(), "/home/u/.config/com.ostrel.node");
}

TEST(ConfigDir, UserDirectoryWithoutHomeUsesTheAccountsHomeDirectory) {
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  if (entry->pw_dir == nullptr || entry->pw_dir[0] != '/') GTEST_SKIP() << "the account has no absolute home";
  // Copied into a string before resolving, because getpwuid() returns static storage that a later
  // lookup may overwrite.
  const std::string want = (std::filesystem::path(entry->pw_dir) / ".config" / "com.ostrel.node").string();
  // HOME unset and HOME empty both fall back to the account. The plain rule reports an error
  // without a home, so the account's directory is supplied on the way through user().
  for (const auto& vars : {std::map<std::string, std::string, std::less<>>{},
                           std::map<std::string, std::string, std::less<>>{{"HOME", ""}}}) {
    const Result<std::filesystem::path> dir = platform::ConfigDir::user(env::Env::from(vars)).resolve();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->string(), want);
  }
}

TEST(ConfigDir, CacheAndDataBasesFollowTheXdgRuleToo) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    // These are bare bases: unlike the configuration directory, they don't end in
    // "com.ostrel.node".
    std::string cache, data;
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}}, "/home/u/.cache", "/home/u/.local/share"},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "/c", "/d"},
      // Relative and empty values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "c"}, {"XDG_DATA_HOME", ""}}, "/home/u/.cache", "/home/u/.local/share"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/conf"}}, "/home/u/.cache", "/home/u/.local/share"},
  };
  for (const Case& c : cases) {
    const env::Env env = env::Env::from(c.vars);
    EXPECT_EQ(platform::user_cache_base(env)->string(), c.cache);
    EXPECT_EQ(platform::user_data_base(env)->string(), c.data);
  }
  // Without HOME, the account's home directory, as for the configuration directory.
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  if (entry->pw_dir == nullptr || entry->pw_dir[0] != '/') GTEST_SKIP() << "the account has no absolute home";
  const env::Env no_home = env::Env::from({{"HOME", ""}});
  EXPECT_EQ(*platform::user_cache_base(no_home), std::filesystem::path(entry->pw_dir) / ".cache");
  EXPECT_EQ(*platform::user_data_base(no_home), std::filesystem::path(entry->pw_dir) / ".local/share");
  EXPECT_EQ(*platform::user_config_base(no_home), std::filesystem::path(entry->pw_dir) / ".config");
}

TEST(ConfigDir, FixedAndCustomResolvers) {
  EXPECT_EQ(platform::ConfigDir::at("/some/dir").resolve()->string(), "/some/dir");
  // The callback's error must come out of resolve() with its message unchanged.
  const platform::ConfigDir failing([]() -> Result<std::filesystem::path> { return make_error("no dir"); });
  EXPECT_EQ(failing.resolve().error().message(), "no dir");
}

}  // namespace
