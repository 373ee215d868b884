// The run host with real children: the parent of every run and of all a run leaves, the only one that
// signals and reaps them, and the end of all of it when the node ends or dies.
#include "platform/run_host.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/child_records.hpp"
#include "platform/linux/proc_file.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// 'Z' for a zombie, 0 once the process is gone.
char state_of(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

pid_t parent_of(pid_t pid) {
  const std::optional<ProcStat> stat = proc_stat("/proc", pid);
  return stat ? stat->parent : 0;
}

bool running(pid_t pid) {
  const char s = state_of(pid);
  return s != 0 && s != 'Z';
}

bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

pid_t pid_in(const fs::path& file, std::chrono::milliseconds limit) {
  pid_t pid = 0;
  (void)holds_within(
      [&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      limit);
  return pid;
}

struct KillAtExit {
  std::vector<pid_t> pids;
  ~KillAtExit() {
    for (const pid_t pid : pids) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
};

Command fake(std::vector<std::string> args) {
  Command c;
  c.program = node_test::fake_program("fake_child").string();
  c.args = std::move(args);
  return c;
}

// pidfd_open refused with ENOSYS, as by an older container runtime's filter; for this process and
// everything it starts from now on.
bool refuse_pidfd_open() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), .filter = filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(RunHost, IsTheParentOfEveryRunAndReportsItsEnd) {
  asio::io_context io;
  Result<Child> child = spawn(fake({"exit", "3"}), io.get_executor());
  ASSERT_TRUE(child) << child.error().message();
  const std::optional<pid_t> host = run_host::process_id();
  ASSERT_TRUE(host);
  EXPECT_EQ(parent_of(*host), ::getpid());
  const pid_t pid = child->id();
  const char seen = state_of(pid);
  if (seen != 0) EXPECT_EQ(parent_of(pid), *host);
  auto waited = node_test::run_async([](Child c) -> Awaitable<Result<ExitStatus>> { co_return co_await c.wait(); }(std::move(*child)));
  ASSERT_TRUE(waited && waited->ok());
  EXPECT_EQ((*waited)->to_string(), "exit status: 3");
}

// What a run leaves, however it hides (a session of its own with its argv and environment block
// rewritten, a double fork with any variable set), ends with the node: at its quit, when it is killed,
// and with pidfd_open refused. The "node" is a forked copy of this process with a run host of its own.
// A process of the node's own group that is not below the run host (one the node started itself, as
// the window process opens a browser) is left alone, whatever ends the node.
TEST(RunHost, WhatARunLeavesEndsWithTheNodeWhateverEndsIt) {
  enum class End { quit, sigkill };
  struct Case {
    const char* name;
    End end;
    bool refuse_pidfd;
    bool link_held;  // a forked copy of the node holds its end of the link open past its death
  };
  const Case cases[] = {
      {"a quit", End::quit, false, false},
      {"a SIGKILL", End::sigkill, false, false},
      {"a quit, pidfd_open refused", End::quit, true, false},
      {"a SIGKILL, pidfd_open refused", End::sigkill, true, false},
      {"a SIGKILL, the link held open by a forked copy", End::sigkill, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::TempDir dir;
    const fs::path orphan = dir.path() / "orphan.pid";
    const fs::path disguised = dir.path() / "disguised.pid";
    const fs::path host = dir.path() / "host.pid";
    const fs::path quit = dir.path() / "quit";
    const fs::path holder_file = dir.path() / "holder.pid";
    const fs::path bystander_file = dir.path() / "bystander.pid";
    const pid_t node = ::fork();
    ASSERT_GE(node, 0);
    if (node == 0) {
      if (c.refuse_pidfd && !refuse_pidfd_open()) std::_Exit(90);
      const pid_t bystander = ::fork();
      if (bystander == 0) {
        std::this_thread::sleep_for(30s);
        std::_Exit(0);
      }
      std::ofstream(bystander_file) << bystander;
      asio::io_context io;
      Result<Child> leaver = spawn(fake({"orphan", orphan.string(), "OSTREL_NODE_DESKTOP=1", "exit", "0"}), io.get_executor());
      Command hiding = fake({"disguise", "pidfile", disguised.string(), "sleep", "60000"});
      Result<Child> hider = spawn(hiding, io.get_executor());
      if (!leaver || !hider) std::_Exit(91);
      if (c.link_held) {
        const pid_t holder = ::fork();
        if (holder == 0) {
          std::this_thread::sleep_for(30s);
          std::_Exit(0);
        }
        std::ofstream(holder_file) << holder;
      }
      std::ofstream(host) << run_host::process_id().value_or(0);
      while (!fs::exists(quit)) std::this_thread::sleep_for(5ms);
      (void)run_host::end(2s);
      std::_Exit(0);
    }
    KillAtExit kill_at_exit{{node}};
    const pid_t grandchild = pid_in(orphan, 10s);
    const pid_t hidden = pid_in(disguised, 10s);
    const pid_t host_pid = pid_in(host, 10s);
    ASSERT_TRUE(grandchild > 0 && hidden > 0 && host_pid > 0);
    kill_at_exit.pids.insert(kill_at_exit.pids.end(), {grandchild, hidden, host_pid});
    if (c.link_held) kill_at_exit.pids.push_back(pid_in(holder_file, 10s));
    const pid_t bystander = pid_in(bystander_file, 10s);
    ASSERT_GT(bystander, 0);
    kill_at_exit.pids.push_back(bystander);
    ASSERT_TRUE(holds_within([&] { return parent_of(grandchild) == host_pid; }, 5s)) << "the orphan goes to the run host";
    if (c.end == End::quit) {
      std::ofstream(quit) << "";
    } else {
      ASSERT_EQ(::kill(node, SIGKILL), 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(node, &status, 0), node);
    if (c.end == End::quit) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(holds_within([&] { return !running(grandchild) && !running(hidden) && !running(host_pid); }, 1s))
        << "left: grandchild " << state_of(grandchild) << ", disguised " << state_of(hidden) << ", run host "
        << state_of(host_pid);
    EXPECT_TRUE(running(bystander)) << "the node's own child outside the run host was ended";
  }
}

// Orphans that end while a group leader the node holds stays unreaped are reaped at once.
TEST(RunHost, AForkStormOfOrphansIsReapedAtOnceBesideAHeldLeader) {
  asio::io_context io;
  Command leader = fake({"exit", "0"});
  leader.new_process_group = true;
  Result<Child> held = spawn(leader, io.get_executor());
  ASSERT_TRUE(held);
  auto waited = node_test::run_async([](Child& c) -> Awaitable<Result<ExitStatus>> { co_return co_await c.wait(); }(*held));
  ASSERT_TRUE(waited && waited->ok());
  Command storm;
  storm.program = "sh";
  storm.args = {"-c", "i=0; while [ $i -lt 400 ]; do (sh -c 'exit 0' &); i=$((i+1)); done"};
  Result<Child> storming = spawn(storm, io.get_executor());
  ASSERT_TRUE(storming);
  const pid_t host = run_host::process_id().value_or(-1);
  int most = 0;
  const std::string listed = "/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children";
  const auto children_now = [&] {
    std::vector<pid_t> out;
    std::istringstream children(read_proc_file(listed).value_or(""));
    for (pid_t pid = 0; children >> pid;) {
      if (pid != held->id() && pid != storming->id()) out.push_back(pid);
    }
    return out;
  };
  while (!storming->try_wait()) {
    // The run host's children, each looked at; those of the zombies seen that are still listed after
    // the look were zombies together at its end (one that ended during the look is not counted).
    std::vector<pid_t> zombies;
    for (const pid_t pid : children_now()) {
      if (state_of(pid) == 'Z') zombies.push_back(pid);
    }
    int together = 0;
    for (const pid_t pid : children_now()) together += std::count(zombies.begin(), zombies.end(), pid) > 0 ? 1 : 0;
    most = std::max(most, together);
    std::this_thread::sleep_for(1ms);
  }
  // How many are seen at once is how many end while the woken run host waits for a processor: on two
  // busy cores 2 to 4 (a sanitizer build; 1 to 3 optimised), up to 7 with eight such storms at once;
  // on many idle cores mostly 2, now and then about a dozen (an idle processor wakes slowly). A run
  // host that waited behind the held leader would leave them by the hundred.
  ::testing::Test::RecordProperty("most_zombies_at_once", most);
  EXPECT_LE(most, 40);
  // No pause behind the held leader: what has ended is reaped at once (a collector that backed off
  // left them for seconds).
  const auto zombies_left = [&] {
    int zombies = 0;
    std::istringstream children(read_proc_file(listed).value_or(""));
    for (pid_t pid = 0; children >> pid;) {
      if (pid != held->id() && state_of(pid) == 'Z') ++zombies;
    }
    return zombies;
  };
  EXPECT_TRUE(holds_within([&] { return zombies_left() == 0; }, 1s)) << zombies_left() << " left; most at once: " << most;
  EXPECT_EQ(state_of(held->id()), 'Z') << "the held leader stays unreaped";
}

// A run host that dies fails the waits on its children with one text, gives one warning, ends what
// the records name, and the next start has a new one.
TEST(RunHost, ARunHostKilledMidRunFailsItsWaitsAndTheNextRunStartsANewOne) {
  node_test::TempDir dir;
  child_records::use_directory(dir.path());
  std::mutex m;
  std::vector<std::string> warnings;
  run_host::on_warning([&](const std::string& w) {
    const std::lock_guard lock(m);
    warnings.push_back(w);
  });
  asio::io_context io;
  Command sleeper = fake({"sleep", "60000"});
  sleeper.new_process_group = true;
  Result<Child> running_child = spawn(sleeper, io.get_executor());
  ASSERT_TRUE(running_child);
  KillAtExit kill_at_exit{{running_child->id()}};
  const pid_t host = run_host::process_id().value_or(0);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  auto waited = node_test::run_async(
      [](Child& c) -> Awaitable<Result<ExitStatus>> { co_return co_await c.wait(); }(*running_child), 10s);
  ASSERT_TRUE(waited);
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error().message(), "the run host ended before the child's exit was known");
  Result<Child> next = spawn(fake({"exit", "0"}), io.get_executor());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(run_host::process_id().value_or(host), host);
  EXPECT_TRUE(holds_within([&] { return !running(running_child->id()); }, 2s)) << "the dead host's child was ended";
  auto next_waited = node_test::run_async([](Child& c) -> Awaitable<Result<ExitStatus>> { co_return co_await c.wait(); }(*next));
  ASSERT_TRUE(next_waited && next_waited->ok());
  EXPECT_TRUE((*next_waited)->success());
  run_host::on_warning(nullptr);
  child_records::use_directory({});
  const std::lock_guard lock(m);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("the run host " + std::to_string(host) + " ended (signal: 9 (SIGKILL))"), std::string::npos)
      << warnings[0];
}

}  // namespace
}  // namespace node_lib::platform
