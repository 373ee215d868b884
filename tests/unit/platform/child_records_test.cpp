// The record of running children and the next start's end of those a killed run left behind, with
// real children and the real process table.
#include "platform/child_records.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/child_process.hpp"
#include "platform/process_start.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace node_lib;
namespace fs = std::filesystem;

// Recording stops again at the end, so no other test records into a directory that is gone.
class ChildRecords : public node_test::TempDirTest {
 protected:
  void SetUp() override { platform::child_records::use_directory(dir_.path()); }
  void TearDown() override { platform::child_records::use_directory({}); }

  // Until `pid` has ended (collected, or a zombie), for up to 10 s.
  static bool ends(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<std::string> mark = platform::process_start_mark(pid);
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (!mark || close == std::string::npos || line.substr(close + 2, 1) == "Z") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ChildRecords, ARunningChildIsRecordedUntilCollected) {
  boost::asio::io_context ctx;
  platform::Command cmd;
  cmd.program = "true";
  Result<platform::Child> child = platform::spawn(cmd, ctx.get_executor());
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->id();
  // Recorded at once; gone once the reaper has collected the child.
  const fs::path record = dir_ / std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ChildRecords, TheNextStartKillsOnlyTheVeryChildrenLeftRunningWithTheirGroups) {
  boost::asio::io_context ctx;
  struct Case {
    const char* name;
    bool group;
  };
  const Case cases[] = {{"a child alone", false}, {"a group leader", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Command cmd;
    cmd.program = "sleep";
    cmd.args = {"60"};
    cmd.new_process_group = c.group;
    cmd.kill_on_drop = platform::KillOnDrop::none;  // as a killed program leaves it
    Result<platform::Child> child = platform::spawn(cmd, ctx.get_executor());
    ASSERT_TRUE(child) << child.error().message();
    const pid_t pid = child->id();
    ASSERT_TRUE(fs::exists(dir_ / std::to_string(pid)));
    // An id that now belongs to another process (here: this test's own) is never signalled, and a
    // record of a process that is gone is only cleared.
    std::ofstream(dir_ / std::to_string(::getpid())) << "another-boot:1\ngroup\n";
    std::ofstream(dir_ / "999999999") << "gone:1\nprocess\n";

    EXPECT_EQ(platform::child_records::end_leftovers(), 1u);
    EXPECT_TRUE(ends(pid));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
}

}  // namespace
