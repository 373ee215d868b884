// Orphans handed over to the program during its run: collected when they end (no zombie), while the
// children the program waits for itself keep their exits. Each case runs in a process of its own (a
// death test's), since the orphans' reaper stays for the rest of its process's life.
#include "platform/descendants.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/linux/proc_file.hpp"
#include "testing/async_test.hpp"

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
