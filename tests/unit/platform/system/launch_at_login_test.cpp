// The autostart entry: Exec quoting by the Desktop Entry rules, and enable, disable and the query on
// real files.
#include "platform/system/launch_at_login.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/temp_dir.hpp"

namespace node_lib::platform {
namespace {

// Reads in binary and returns the whole file, so that entries are compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The query's answer; nothing when it failed.
std::optional<bool> enabled(const LaunchAtLogin& login) {
  // Testing the Result asks whether the query worked, not whether the answer is true; the answer
  // itself is behind the dereference.
  Result<bool> answer = login.is_enabled();
  if (!answer) return std::nullopt;
  return *answer;
}

TEST(LaunchAtLogin, ExecQuotesReservedCharactersAndEscapesTheValue) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  // Two layers are applied in turn. Quoting puts a backslash before a double quote, dollar,
  // backtick or backslash, and escaping the value then doubles each backslash: a quote becomes \"
  // and then \\", and a single backslash ends up as four. A newline is only quoted, then written
  // as \n by the second layer. Percent signs are doubled because a single one starts a field code,
  // and an empty argument is kept as "".
  const std::vector<Case> cases{
      {{"/usr/bin/ostrel-node", "--background"}, "/usr/bin/ostrel-node --background"},
      {{"/opt/ostrel node/ostrel-node", "--background"}, R"("/opt/ostrel node/ostrel-node" --background)"},
      {{"/opt/a\"b$c`d\\e"}, R"("/opt/a\\"b\\$c\\`d\\\\e")"},
      {{"/opt/100%/node"}, "/opt/100%%/node"},
      {{"/opt/it's"}, R"("/opt/it's")"},
      {{"/opt/x", ""}, R"(/opt/x "")"},
      {{"/opt/new\nline"}, R"("/opt/new\nline")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_exec(c.argv), c.exec) << c.exec;
}

TEST(LaunchAtLogin, TheEntryLivesUnderTheXdgBase) {
  const auto from_xdg = LaunchAtLogin::user(env::Env::from({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}),
                                            "ostrel node", {"/bin/n"});
  ASSERT_TRUE(from_xdg);
  EXPECT_EQ(from_xdg->entry(), "/x/cfg/autostart/com.ostrel.node.desktop");
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset, and the path falls back to .config
  // under HOME.
  const auto from_home = LaunchAtLogin::user(env::Env::from({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}}),
                                             "ostrel node", {"/bin/n"});
  ASSERT_TRUE(from_home);
  EXPECT_EQ(from_home->entry(), "/home/u/.config/autostart/com.ostrel.node.desktop");
}

class LaunchAtLoginFiles : public node_test::TempDirTest {};

TEST_F(LaunchAtLoginFiles, EnableWritesTheExactEntryDisableRemovesItAndTheQueryFollows) {
  const LaunchAtLogin login(dir_ / "autostart" / "com.ostrel.node.desktop", "ostrel node",
                            {"/opt/ostrel node/ostrel-node", "--background"});
  // With no entry on disk the answer is a plain false; an empty optional here would mean that the
  // query had failed.
  ASSERT_EQ(enabled(login), std::optional<bool>(false));
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(read(login.entry()),
            "[Desktop Entry]\nType=Application\nName=ostrel node\n"
            "Exec=\"/opt/ostrel node/ostrel-node\" --background\nX-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(login.entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(enabled(login), std::optional<bool>(true));
  ASSERT_TRUE(login.enable()) << "enabling twice replaces the entry";
  // A default-constructed directory_iterator is the end, so the distance is the number of files in
  // the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "autostart"), {}), 1) << "no temporary left";
  ASSERT_TRUE(login.disable());
  EXPECT_FALSE(std::filesystem::exists(login.entry()));
  EXPECT_EQ(enabled(login), std::optional<bool>(false));
  EXPECT_TRUE(login.disable()) << "a missing entry is no failure";
}

TEST_F(LaunchAtLoginFiles, AnEntrySwitchedOffByTheDesktopIsNotEnabled) {
  const LaunchAtLogin login(dir_ / "e.desktop", "ostrel node", {"/bin/n"});
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // Opening the stream truncates the file, so each round tests its one line alone.
    std::ofstream(login.entry()) << "[Desktop Entry]\nType=Application\nExec=/bin/n\n" << line << "\n";
    EXPECT_EQ(enabled(login), std::optional<bool>(false)) << line;
  }
  // This entry has no X-GNOME-Autostart-enabled key at all, so a missing key counts as switched
  // on.
  std::ofstream(login.entry()) << "[Desktop Entry]\nExec=/bin/n\n[Desktop Action x]\nHidden=true\n";
  EXPECT_EQ(enabled(login), std::optional<bool>(true)) << "another group's keys do not count";
}

}  // namespace
}  // namespace node_lib::platform
