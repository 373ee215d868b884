// The rename that never replaces: a free name takes the entry as it is (a file, a directory, a link
// itself); a taken one, of any kind, is refused with EEXIST and both stay as they were.
#include "platform/files/exclusive_rename.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/temp_dir.hpp"

namespace node_lib::platform {
namespace {

namespace fs = std::filesystem;

class ExclusiveRename : public node_test::TempDirTest {};

TEST_F(ExclusiveRename, AFreeNameTakesTheEntryAsItIsAndATakenOneIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> is;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& p) { node_test::write_text(p, "text"); },
       [](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)) && node_test::read_text(p) == "text"; }},
      {"a directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         node_test::write_text(p / "inside", "x");
       },
       [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)) && fs::exists(p / "inside"); }},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("gone", p); },
       [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)) && fs::read_symlink(p) == "gone"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = dir_ / (std::string(c.name) + " from");
    const fs::path to = dir_ / (std::string(c.name) + " to");
    c.make(from);
    ASSERT_EQ(rename_exclusive(from.c_str(), to.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
    EXPECT_TRUE(c.is(to));

    // Back onto a name taken by each kind of entry: refused, nothing moved.
    for (const Case& taken : cases) {
      SCOPED_TRACE(taken.name);
      const fs::path other = dir_ / (std::string(taken.name) + " taken");
      taken.make(other);
      EXPECT_EQ(rename_exclusive(to.c_str(), other.c_str()), EEXIST);
      EXPECT_TRUE(c.is(to));
      EXPECT_TRUE(taken.is(other));
      fs::remove_all(other);
    }
  }
  EXPECT_EQ(rename_exclusive((dir_ / "missing").c_str(), (dir_ / "new").c_str()), ENOENT);
}

}  // namespace
}  // namespace node_lib::platform
