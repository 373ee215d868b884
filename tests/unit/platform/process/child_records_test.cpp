// The record of running children and the next start's end of those a killed run left behind, with
// real children and the real process table.
#include "platform/process/child_records.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/process/child_process.hpp"
#include "platform/process/process_start.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace node_lib;
namespace fs = std::filesystem;

// A test that fails midway still ends what it started: a sleeping grandchild would otherwise hold the
// test runner's output pipe open until it wakes.
struct EndAtScopeExit {
  pid_t pid = 0;
  bool group = false;
  ~EndAtScopeExit() {
    if (pid > 0) ::kill(group ? -pid : pid, SIGKILL);
  }
};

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

// The pid a child writes to `file`, once it has, for up to 10 s (0 if it never does).
pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    in >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// Until `pid` has been collected (gone from the process table), for up to 10 s.
bool collected(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (platform::process_start_mark(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !platform::process_start_mark(pid);
}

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
    const EndAtScopeExit end{pid, c.group};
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

// A group's members are what outlives a crash: a grandchild the leader started, with the leader still
// running, or already exited and collected (its record then stays while the grandchild runs).
TEST_F(ChildRecords, TheGroupOfARecordedLeaderIsEndedAlsoOnceTheLeaderHasExited) {
  boost::asio::io_context ctx;
  struct Case {
    const char* name;
    const char* script;
    bool leader_exits;
  };
  const Case cases[] = {{"the leader running", "sleep 60 & echo $! > \"$0\"; wait", false},
                        {"the leader exited", "sleep 60 & echo $! > \"$0\"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = dir_ / ("grandchild-" + std::to_string(&c - cases));
    platform::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", c.script, pid_file.string()};
    cmd.new_process_group = true;
    cmd.kill_on_drop = platform::KillOnDrop::none;  // as a killed program leaves it
    pid_t leader = 0;
    EndAtScopeExit end{0, true};
    {
      // Dropped: nothing of the program holds the leader any more, as after its crash.
      Result<platform::Child> child = platform::spawn(cmd, ctx.get_executor());
      ASSERT_TRUE(child) << child.error().message();
      leader = child->id();
      end.pid = leader;
    }
    const pid_t grandchild = pid_in(pid_file);
    ASSERT_GT(grandchild, 0);
    fs::remove(pid_file);
    if (c.leader_exits) {
      ASSERT_TRUE(ends(leader));
      // Collected by the reaper; the record stays for the group.
      ASSERT_TRUE(collected(leader));
      ASSERT_TRUE(fs::exists(dir_ / std::to_string(leader)));
    }

    // The leader's record, and once the run host has reported the orphaned grandchild as adopted,
    // that one's own.
    const std::size_t signalled = platform::child_records::end_leftovers();
    EXPECT_GE(signalled, 1u);
    EXPECT_LE(signalled, c.leader_exits ? 2u : 1u);
    EXPECT_TRUE(ends(grandchild));
    EXPECT_TRUE(ends(leader));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
}

// A record a crashed run left may name a group id that has passed to a stranger's group meanwhile
// (its own leader gone, a member running, as a pipeline's first command leaves it): nothing of that
// group is signalled, whether the record names no members (as older records did) or names members
// that have ended since.
TEST_F(ChildRecords, AStrangersGroupWhoseIdARecordNamesIsLeftAlone) {
  const fs::path pid_file = dir_.path().parent_path() / ("stranger-" + std::to_string(::getpid()));
  pid_t group = 0;
  EndAtScopeExit end{0, true};
  {
    // Not ours: started by the test itself, not the run host, so nothing of it is recorded or
    // adopted, and collected at once.
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
      ::setpgid(0, 0);
      ::execlp("sh", "sh", "-c", "sleep 60 & echo $! > \"$0\"", pid_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)::setpgid(leader, leader);  // on both sides, whichever runs first
    group = leader;
    end.pid = group;
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  }
  const pid_t member = pid_in(pid_file);
  fs::remove(pid_file);
  ASSERT_GT(member, 0);
  ASSERT_TRUE(collected(group));
  const std::optional<std::string> member_mark = platform::process_start_mark(member);
  ASSERT_TRUE(member_mark);

  const std::string records[] = {
      "an-old-boot:1\ngroup\n",
      "an-old-boot:1\ngroup\n" + std::to_string(member) + " an-old-boot:2\n",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    std::ofstream(dir_ / std::to_string(group)) << record;
    EXPECT_EQ(platform::child_records::end_leftovers(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(platform::process_start_mark(member), member_mark) << "the stranger's member was killed";
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
}

TEST_F(ChildRecords, ALeadersRecordGoesWithItsCollectionWhenNothingOfItsGroupIsLeft) {
  boost::asio::io_context ctx;
  platform::Command cmd;
  cmd.program = "true";
  cmd.new_process_group = true;
  fs::path record;
  {
    Result<platform::Child> child = platform::spawn(cmd, ctx.get_executor());
    ASSERT_TRUE(child) << child.error().message();
    record = dir_ / std::to_string(child->id());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
