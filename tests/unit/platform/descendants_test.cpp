// Orphans handed over to the program during its run: collected when they end (no zombie), while the
// children the program waits for itself keep their exits. Each case runs in a process of its own (a
// death test's), since the orphans' reaper stays for the rest of its process's life.
#include "platform/descendants.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/linux/proc_file.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace node_lib::platform {
namespace {

using namespace std::chrono_literals;

// 'Z' for a zombie, 0 once the process no longer exists.
char process_state(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Until `pid` has gone altogether (collected, not a zombie), for up to 10 s.
bool collected_within_10s(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_state(pid) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

[[noreturn]] void finish(const std::string& failures) {
  std::fputs(failures.c_str(), stderr);
  std::fflush(stderr);
  // Without the exit handlers: the reaper's thread runs on.
  std::_Exit(failures.empty() ? 0 : 1);
}

// A shell that leaves three sleepers: one in its group, one in a session of its own, one whose
// parent (a subshell) ends at once; it prints their ids and ends before them.
constexpr const char* kLeaver =
    "sleep 0.3 & echo $!; setsid sleep 0.3 & echo $!; (sleep 0.3 & echo $!); exit 0";

void orphans_are_collected() {
  adopt_orphans();
  std::string failures;
  auto leave = []() -> Awaitable<Result<Output>> {
    Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", kLeaver};
    cmd.stdout_mode = Stdio::piped;
    auto child = spawn(cmd, co_await boost::asio::this_coro::executor);
    if (!child) co_return child.error();
    co_return co_await child->wait_with_output();
  };
  const std::optional<Result<Output>> left = node_test::run_async(leave(), 10s);
  if (!left || !*left || !(*left)->status.success()) finish("the leaving shell failed\n");
  std::istringstream ids((*left)->stdout_data);
  std::vector<pid_t> orphans;
  for (pid_t pid = 0; ids >> pid;) orphans.push_back(pid);
  if (orphans.size() != 3) failures += "not three orphans: " + (*left)->stdout_data + "\n";
  for (const pid_t pid : orphans) {
    if (!collected_within_10s(pid)) failures += "orphan " + std::to_string(pid) + " left as a zombie\n";
  }
  finish(failures);
}

void own_children_keep_their_exits() {
  adopt_orphans();
  std::string failures;
  // Orphans end all the while the program's own children start and end.
  auto churn = []() -> Awaitable<std::string> {
    const auto ex = co_await boost::asio::this_coro::executor;
    std::string failed;
    Command orphans;
    orphans.program = "sh";
    orphans.args = {"-c", "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do (true &); done"};
    std::vector<Child> children;
    for (int round = 0; round < 10; ++round) {
      if (auto o = spawn(orphans, ex)) children.push_back(std::move(*o));
      for (int i = 0; i < 5; ++i) {
        Command quick;
        quick.program = "sh";
        quick.args = {"-c", "exit 7"};
        if (auto c = spawn(quick, ex)) children.push_back(std::move(*c));
      }
    }
    for (Child& child : children) {
      Result<ExitStatus> status = co_await child.wait();
      if (!status) {
        failed += "a child's exit was taken: " + status.error().message() + "\n";
      } else if (!status->exited || (status->code != 7 && status->code != 0)) {
        failed += "a child's exit is wrong: " + status->to_string() + "\n";
      }
    }
    co_return failed;
  };
  const std::optional<std::string> churned = node_test::run_async(churn(), 20s);
  failures += churned ? *churned : "the children did not end\n";

  // A child started by other means than spawn(), as the window process is, collected by its starter.
  pid_t pid = -1;
  char sh[] = "sh";
  char c[] = "-c";
  char exit3[] = "exit 3";
  char* argv[] = {sh, c, exit3, nullptr};
  {
    ChildStart start;
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) finish("no start\n");
    start.own(pid);
  }
  std::this_thread::sleep_for(500ms);  // ended long since, and the reaper awake
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 || info.si_status != 3) {
    failures += "the starter lost its child's exit\n";
  }
  collected(pid);
  finish(failures);
}

// Until `pid` is a child of this process, for up to 10 s.
bool adopted_within_10s(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::optional<ProcStat> p = proc_stat("/proc", pid);
    if (p && p->parent == ::getpid()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// What a run left (in its group, in a session of its own, double-forked) ends with the program; what
// the desktop side started (as the window process starts the user's browser) and was handed over
// runs on.
void the_end_ends_only_what_runs_left() {
  adopt_orphans();
  mark_desktop_side();
  std::string failures;
  auto leave = [](Command cmd) -> Awaitable<Result<Output>> {
    auto child = spawn(cmd, co_await boost::asio::this_coro::executor);
    if (!child) co_return child.error();
    co_return co_await child->wait_with_output();
  };
  Command run;
  run.program = "sh";
  run.args = {"-c", "sleep 30 >/dev/null & echo $!; setsid sleep 30 >/dev/null & echo $!; (sleep 30 >/dev/null & echo $!); exit 0"};
  run.stdout_mode = Stdio::piped;
  const std::optional<Result<Output>> left = node_test::run_async(leave(run), 10s);
  if (!left || !*left || !(*left)->status.success()) finish("the run failed\n");
  std::istringstream ids((*left)->stdout_data);
  std::vector<pid_t> runs;
  for (pid_t pid = 0; ids >> pid;) runs.push_back(pid);
  if (runs.size() != 3) finish("not three left by the run: " + (*left)->stdout_data + "\n");

  // The desktop side's: started other than by spawn(), with this process's environment.
  int out[2];
  if (::pipe(out) != 0) finish("no pipe\n");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char sh[] = "sh";
  char c[] = "-c";
  char script[] = "sleep 30 >/dev/null & echo $!";
  char* argv[] = {sh, c, script, nullptr};
  pid_t opener = -1;
  {
    ChildStart start;
    if (::posix_spawnp(&opener, "sh", &actions, nullptr, argv, environ) != 0) finish("no start\n");
    start.own(opener);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char text[32] = {};
  const ssize_t n = ::read(out[0], text, sizeof text - 1);
  ::close(out[0]);
  siginfo_t info{};
  (void)::waitid(P_PID, static_cast<id_t>(opener), &info, WEXITED);
  collected(opener);
  const pid_t desktop = n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
  if (desktop <= 0) finish("the desktop side's left nothing\n");

  for (const pid_t pid : runs) {
    if (!adopted_within_10s(pid)) failures += "run's " + std::to_string(pid) + " not handed over\n";
  }
  if (!adopted_within_10s(desktop)) failures += "the desktop side's not handed over\n";
  (void)end_children(2s);
  for (const pid_t pid : runs) {
    if (!collected_within_10s(pid)) failures += "run's " + std::to_string(pid) + " outlived the end\n";
  }
  const char state = process_state(desktop);
  if (state == 0 || state == 'Z') failures += "the desktop side's was ended\n";
  ::kill(desktop, SIGKILL);
  finish(failures);
}

// A start that takes long, as an exec of a program or into a directory on a hung mount does, is
// neither waited for by another start nor by the report of another child's exit.
TEST(ChildStarts, ASlowStartHoldsUpNeitherAnotherStartNorAnotherChildsExit) {
  struct Case {
    const char* name;
    bool started_before;  // the other child was started before the slow start began
  };
  for (const Case c : {Case{"started before", true}, Case{"started during", false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release = false;
    // The slow start: open for up to 6 s, or until the checks below are done.
    std::optional<std::thread> slow;
    auto start_slowly = [&] {
      std::atomic<bool> started = false;
      slow.emplace([&] {
        const ChildStart start;
        started = true;
        const auto until = std::chrono::steady_clock::now() + 6s;
        while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      });
      while (!started) std::this_thread::sleep_for(1ms);
    };
    auto other = [&]() -> Awaitable<std::string> {
      Command cmd;
      cmd.program = "sh";
      cmd.args = {"-c", "read line; exit 0"};
      cmd.stdin_mode = Stdio::piped;
      const auto ex = co_await boost::asio::this_coro::executor;
      std::optional<Result<Child>> child;
      if (c.started_before) child.emplace(spawn(cmd, ex));
      start_slowly();
      const auto began = std::chrono::steady_clock::now();
      if (!c.started_before) child.emplace(spawn(cmd, ex));
      if (!*child) co_return "no start: " + (*child).error().message();
      (**child).take_stdin().reset();  // its end of file: it ends
      const Result<ExitStatus> status = co_await (**child).wait();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      if (!status || !status->success()) co_return "a wrong exit";
      if (took > 2s) co_return "its exit came after " + std::to_string(took.count()) + " ms";
      co_return "";
    };
    const std::optional<std::string> failure = node_test::run_async(other(), 20s);
    release = true;
    if (slow) slow->join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "");
  }
}

TEST(Orphans, AnOrphanHandedOverDuringTheRunIsCollectedInAnyGroupOrSession) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(orphans_are_collected(), ::testing::ExitedWithCode(0), "");
}

TEST(Orphans, TheChildrenTheProgramWaitsForKeepTheirExitsWhileOrphansAreCollected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(own_children_keep_their_exits(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace node_lib::platform

namespace node_lib::platform {
namespace {

TEST(Orphans, TheEndEndsWhatRunsLeftInAnyGroupOrSessionAndLeavesWhatTheDesktopSideStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(the_end_ends_only_what_runs_left(), ::testing::ExitedWithCode(0), "");
}

// A /proc tree of a process 100 with threads 100 and 101, written by a test.
class FakeProc : public node_test::TempDirTest {
 protected:
  void process(pid_t pid, char state, pid_t parent) {
    std::filesystem::create_directories(dir_ / std::to_string(pid));
    std::ofstream(dir_ / std::to_string(pid) / "stat") << pid << " (a (b) c) " << state << " " << parent << " " << pid << " 0 0\n";
  }
  void children_file(pid_t tid, const std::string& text) {
    std::filesystem::create_directories(dir_ / "100" / "task" / std::to_string(tid));
    std::ofstream(dir_ / "100" / "task" / std::to_string(tid) / "children") << text;
  }
};

TEST_F(FakeProc, EndedChildrenComeFromTheThreadsListsOrFromEveryProcessWhereTheListsFallShort) {
  process(100, 'S', 1);
  process(201, 'Z', 100);  // ended, listed
  process(202, 'S', 100);  // running, listed
  process(203, 'Z', 100);  // ended, in no list
  process(204, 'Z', 7);    // someone else's
  struct Case {
    const char* name;
    bool lists;         // the threads have children files
    std::string first;  // thread 100's list
    pid_t known;
    std::vector<pid_t> ended;
  };
  const Case cases[] = {
      {"the lists hold the waitable child", true, "201 202 ", 201, {201}},
      {"the lists miss the waitable child", true, "201 202 ", 203, {201, 203}},
      {"no lists", false, "", 201, {201, 203}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "100" / "task");
    std::filesystem::create_directories(dir_ / "100" / "task" / "100");
    std::filesystem::create_directories(dir_ / "100" / "task" / "101");
    if (c.lists) {
      children_file(100, c.first);
      children_file(101, "");
    }
    std::vector<pid_t> ended = detail::ended_children(dir_.path(), 100, c.known);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, c.ended);
  }
}

TEST(Orphans, TheCollectorsPauseGrowsWhileTheSameChildStaysWaitableAndNothingIsStarted) {
  using ms = std::chrono::milliseconds;
  detail::CollectorPause pause;
  struct Step {
    pid_t waitable;
    std::uint64_t starts;
    ms pause;
  };
  const Step steps[] = {
      {10, 1, ms(200)},  {10, 1, ms(400)},  {10, 1, ms(800)},  {10, 1, ms(1600)}, {10, 1, ms(3200)},
      {10, 1, ms(3200)}, {10, 2, ms(200)},  {10, 2, ms(400)},  {11, 2, ms(200)},  {11, 2, ms(400)},
  };
  for (const Step& step : steps) EXPECT_EQ(pause.next(step.waitable, step.starts), step.pause);
}

}  // namespace
}  // namespace node_lib::platform
