// The run host with real children: the parent of every run and of all a run leaves, the only one that
// signals and reaps them, and the end of all of it when the node ends or dies.
#include "platform/host/run_host.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/child_records.hpp"
#include "platform/process/linked_child.hpp"
#include "platform/host/packet_socket.hpp"
#include "platform/host/run_host_messages.hpp"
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


// A run host of the test's choosing with limits of its own, its warnings and the child records kept;
// everything as it was afterwards, with no run host left.
struct HostUnderTest {
  node_test::TempDir records;
  std::mutex m;
  std::vector<std::string> warnings;

  explicit HostUnderTest(run_host::Limits limits, const char* stand_in_mode = nullptr) {
    (void)run_host::end(1s);
    if (stand_in_mode != nullptr) {
      ::setenv("FAKE_RUN_HOST", stand_in_mode, 1);
      run_host::use_program(node_test::fake_program("fake_run_host"));
    }
    run_host::use_limits(limits);
    child_records::use_directory(records.path());
    run_host::on_warning([this](const std::string& w) {
      const std::lock_guard lock(m);
      warnings.push_back(w);
    });
  }
  ~HostUnderTest() {
    (void)run_host::end(1s);
    ::unsetenv("FAKE_RUN_HOST");
    run_host::use_program(NODE_RUN_HOST);
    run_host::use_limits({});
    run_host::on_warning(nullptr);
    (void)child_records::end_leftovers();
    child_records::use_directory({});
  }
  std::vector<std::string> said() {
    const std::lock_guard lock(m);
    return warnings;
  }
  bool recorded(pid_t pid) const { return fs::exists(records.path() / std::to_string(pid)); }
};

// Ticks of a timer on an executor of its own thread, and the longest gap between two.
struct Ticker {
  asio::io_context io;
  asio::steady_timer timer{io};
  std::atomic<long> longest_gap_ms{0};
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::thread thread;
  Ticker() {
    tick();
    thread = std::thread([this] { io.run(); });
  }
  ~Ticker() {
    asio::post(io, [this] { timer.cancel(); io.stop(); });
    thread.join();
  }
  void tick() {
    timer.expires_after(20ms);
    timer.async_wait([this](const boost::system::error_code& e) {
      if (e) return;
      const auto now = std::chrono::steady_clock::now();
      const long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (gap > longest_gap_ms) longest_gap_ms = gap;
      last = now;
      tick();
    });
  }
};

// A start awaited on an executor of its own while a timer there ticks every 20 ms: whether it came
// back within `limit`, its failure's text (empty: it started), and the longest gap between two ticks.
struct AwaitedStart {
  bool came_back = false;
  std::string text;
  long longest_gap_ms = 0;
};
AwaitedStart start_beside_a_timer(Command command, std::chrono::milliseconds limit) {
  AwaitedStart out;
  asio::io_context io;
  asio::steady_timer timer(io);
  auto ticking = [](asio::steady_timer& t, AwaitedStart& result) -> Awaitable<void> {
    auto last = std::chrono::steady_clock::now();
    while (!result.came_back) {
      t.expires_after(20ms);
      boost::system::error_code ec;
      auto ticked = t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(ticked);
      const auto now = std::chrono::steady_clock::now();
      const long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      result.longest_gap_ms = std::max(result.longest_gap_ms, gap);
      last = now;
    }
  };
  auto starting = [](Command cmd, AwaitedStart& result, asio::steady_timer& t) -> Awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    auto start = spawn_async(std::move(cmd), ex);
    Result<Child> started = co_await std::move(start);
    if (!started) result.text = started.error().message();
    result.came_back = true;
    t.cancel();
  };
  asio::co_spawn(io, ticking(timer, out), asio::detached);
  asio::co_spawn(io, starting(std::move(command), out, timer), asio::detached);
  io.run_for(limit);
  return out;
}

// A stopped run host: whatever is asked of it (or nothing, while a run sleeps) comes back within its
// bound with its text, on the executor without holding it, the host is replaced with what it ran
// ended, and the next start works.
TEST(RunHost, AStoppedRunHostIsReplacedAndHoldsNothing) {
  enum class Ask { small_start, large_start, signal, end, quit, nothing };
  struct Case {
    const char* name;
    Ask ask;
    std::chrono::milliseconds bound;
    const char* text;  // what the ask comes back with
  };
  const Case cases[] = {
      {"a small start", Ask::small_start, 1000ms, "the run host did not answer within 1000 ms"},
      {"a start of 256 KiB", Ask::large_start, 1000ms, "the run host did not answer within 1000 ms"},
      {"a signal", Ask::signal, 0ms, ""},
      {"end(2 s)", Ask::end, 2000ms, ""},
      {"a quit", Ask::quit, 1000ms, ""},
      {"nothing asked while a run sleeps", Ask::nothing, 1500ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostUnderTest host_setup(run_host::Limits{.answer = 1000ms, .liveness = 500ms});
    Ticker ticker;
    asio::io_context io;
    Result<Child> sleeper = spawn(fake({"sleep", "60000"}), io.get_executor());
    ASSERT_TRUE(sleeper);
    KillAtExit kill_at_exit{{sleeper->id()}};
    const pid_t host = run_host::process_id().value_or(0);
    ASSERT_GT(host, 0);
    kill_at_exit.pids.push_back(host);
    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    const auto began = std::chrono::steady_clock::now();
    std::string text;
    switch (c.ask) {
      case Ask::small_start:
      case Ask::large_start: {
        Command command = fake({"exit", "0"});
        if (c.ask == Ask::large_start) command.set_env("LARGE", std::string(256 * 1024, 'x'));
        // Awaited on an executor: its own timer keeps its time while the start waits.
        const AwaitedStart awaited = start_beside_a_timer(std::move(command), c.bound + 5s);
        ASSERT_TRUE(awaited.came_back);
        text = awaited.text;
        EXPECT_LT(awaited.longest_gap_ms, 500) << "the start held its executor";
        break;
      }
      case Ask::signal:
        EXPECT_TRUE(sleeper->signal(SIGCONT));
        break;
      case Ask::end:
        (void)run_host::end(2s);
        break;
      case Ask::quit:
        (void)run_host::end(run_host::kQuitWait);
        break;
      case Ask::nothing:
        break;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, c.bound + 1s);
    EXPECT_EQ(text, c.text);
    // Found and replaced, with what it ran ended: at its deadline, or by the next look.
    EXPECT_TRUE(holds_within([&] { return !running(host) && !running(sleeper->id()); }, 3s))
        << "run host " << state_of(host) << ", its run " << state_of(sleeper->id());
    Result<Child> next = spawn(fake({"exit", "0"}), io.get_executor());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_NE(run_host::process_id().value_or(host), host);
    auto waited = node_test::run_async([](Child& ch) -> Awaitable<Result<ExitStatus>> { co_return co_await ch.wait(); }(*next));
    ASSERT_TRUE(waited && waited->ok());
    EXPECT_LT(ticker.longest_gap_ms.load(), 500) << "the executor was held";
    const std::vector<std::string> said = host_setup.said();
    if (c.ask != Ask::end && c.ask != Ask::quit) {
      ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
      EXPECT_EQ(said[0], "the run host " + std::to_string(host) +
                             " was replaced (it did not answer within 1000 ms): what it ran is ended, and the next run "
                             "starts a new one");
    } else {
      EXPECT_TRUE(said.empty()) << ::testing::PrintToString(said);
    }
  }
}

// A run that closes its output and runs on is healthy: the run host is asked and answers meanwhile.
TEST(RunHost, ARunThatClosesItsOutputAndRunsOnKeepsItsRunHost) {
  HostUnderTest host_setup(run_host::Limits{.answer = 1000ms, .liveness = 100ms});
  asio::io_context io;
  Command quiet = fake({"close-streams", "sleep", "3000"});
  quiet.stdout_mode = Stdio::piped;
  quiet.stderr_mode = Stdio::piped;
  Result<Child> child = spawn(quiet, io.get_executor());
  ASSERT_TRUE(child);
  const pid_t host = run_host::process_id().value_or(0);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    Result<Child> other = spawn(fake({"exit", "0"}), io.get_executor());
    ASSERT_TRUE(other) << other.error().message();
    auto waited = node_test::run_async([](Child& ch) -> Awaitable<Result<ExitStatus>> { co_return co_await ch.wait(); }(*other));
    ASSERT_TRUE(waited && waited->ok() && (*waited)->success());
  }
  auto waited = node_test::run_async([](Child& ch) -> Awaitable<Result<ExitStatus>> { co_return co_await ch.wait(); }(*child), 10s);
  ASSERT_TRUE(waited && waited->ok()) << (waited ? waited->error().message() : "no end");
  EXPECT_TRUE((*waited)->success());
  EXPECT_EQ(run_host::process_id().value_or(0), host);
  EXPECT_TRUE(host_setup.said().empty()) << ::testing::PrintToString(host_setup.said());
}

// What a run host ran, whatever it is (a run, a run's double-forked daemon, a child in a session of
// its own, a worker left in an exited leader's group, a child in a session of its own of a run that
// still runs, so still that run's child) and however the run host died.
struct LeftBehind {
  std::vector<Child> runs;
  pid_t sleeper = 0;
  pid_t daemon = 0;
  pid_t session_child = 0;
  pid_t worker = 0;
  pid_t live_session_child = 0;
  std::vector<pid_t> pids() const { return {sleeper, daemon, session_child, worker, live_session_child}; }
};

LeftBehind leave_behind(asio::io_context& io, const fs::path& dir) {
  LeftBehind left;
  Command leader = fake({"sleep", "60000"});
  leader.new_process_group = true;
  Command held = fake({"grandchild", (dir / "worker.pid").string(), "exit", "0"});
  held.new_process_group = true;
  for (Command command : {leader, fake({"orphan", (dir / "daemon.pid").string(), "X=1", "exit", "0"}),
                          fake({"session-child", (dir / "session.pid").string(), "exit", "0"}), held,
                          fake({"session-child", (dir / "live-session.pid").string(), "sleep", "60000"})}) {
    Result<Child> started = spawn(command, io.get_executor());
    if (started) left.runs.push_back(std::move(*started));
  }
  left.sleeper = left.runs.empty() ? 0 : left.runs[0].id();
  left.daemon = pid_in(dir / "daemon.pid", 10s);
  left.session_child = pid_in(dir / "session.pid", 10s);
  left.worker = pid_in(dir / "worker.pid", 10s);
  left.live_session_child = pid_in(dir / "live-session.pid", 10s);
  return left;
}

// A run host that dies: what it ran is gone at once, with no further start, before the warning.
TEST(RunHost, WhatADeadRunHostRanEndsAtOnce) {
  enum class Death { sigkill, killed_by_a_run, sigusr2 };
  struct Case {
    const char* name;
    Death death;
    const char* said;  // what the warning says of its end
  };
  const Case cases[] = {
      {"SIGKILL", Death::sigkill, "ended (signal: 9 (SIGKILL))"},
      {"a run that kills it", Death::killed_by_a_run, "ended (signal: 9 (SIGKILL))"},
      {"SIGUSR2", Death::sigusr2, "ended (signal: 12 (SIGUSR2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostUnderTest host_setup(run_host::Limits{});
    node_test::TempDir dir;
    asio::io_context io;
    LeftBehind left = leave_behind(io, dir.path());
    KillAtExit kill_at_exit{left.pids()};
    ASSERT_EQ(left.runs.size(), 5u);
    for (const pid_t pid : left.pids()) ASSERT_GT(pid, 0);
    const pid_t host = run_host::process_id().value_or(0);
    kill_at_exit.pids.push_back(host);
    // The orphans are the run host's and recorded; the worker is named with its group.
    ASSERT_TRUE(holds_within([&] { return host_setup.recorded(left.daemon) && host_setup.recorded(left.session_child); }, 5s));
    ASSERT_TRUE(holds_within([&] { return left.runs[3].try_wait().has_value(); }, 5s));
    switch (c.death) {
      case Death::sigkill:
        ASSERT_EQ(::kill(host, SIGKILL), 0);
        break;
      case Death::killed_by_a_run: {
        Result<Child> killer = spawn(fake({"kill-parent"}), io.get_executor());
        ASSERT_TRUE(killer);
        break;
      }
      case Death::sigusr2:
        ASSERT_EQ(::kill(host, SIGUSR2), 0);
        break;
    }
    ASSERT_TRUE(holds_within([&] { return !running(host); }, 5s));
    const std::vector<pid_t> pids = left.pids();
    EXPECT_TRUE(holds_within([&] { return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return running(pid); }); }, 1s)) << "left: run " << state_of(left.sleeper) << ", daemon " << state_of(left.daemon) << ", session child "
            << state_of(left.session_child) << ", worker " << state_of(left.worker) << ", a live run's session child "
            << state_of(left.live_session_child);
    ASSERT_TRUE(holds_within([&] { return !host_setup.said().empty(); }, 2s));
    const std::vector<std::string> said = host_setup.said();
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_EQ(said[0], "the run host " + std::to_string(host) + " " + c.said +
                           "; what it ran is ended, and the next run starts a new one");
  }
}

// The node and its run host both killed: the next start ends everything the run host ran.
TEST(RunHost, WhatANodeAndItsRunHostLeftWhenBothWereKilledEndsAtTheNextStart) {
  node_test::TempDir records;
  node_test::TempDir dir;
  const pid_t node = ::fork();
  ASSERT_GE(node, 0);
  if (node == 0) {
    child_records::use_directory(records.path());
    asio::io_context io;
    LeftBehind left = leave_behind(io, dir.path());
    if (left.runs.size() != 5) std::_Exit(91);
    const auto recorded = [&](pid_t pid) { return fs::exists(records.path() / std::to_string(pid)); };
    if (!holds_within([&] { return recorded(left.daemon) && recorded(left.session_child) && left.runs[3].try_wait(); }, 5s)) {
      std::_Exit(92);
    }
    std::ofstream(dir.path() / "host.pid") << run_host::process_id().value_or(0);
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
  KillAtExit kill_at_exit{{node}};
  const pid_t host = pid_in(dir.path() / "host.pid", 15s);
  ASSERT_GT(host, 0);
  const std::vector<pid_t> left = {pid_in(dir.path() / "daemon.pid", 1s), pid_in(dir.path() / "session.pid", 1s),
                                   pid_in(dir.path() / "worker.pid", 1s), pid_in(dir.path() / "live-session.pid", 1s)};
  kill_at_exit.pids.insert(kill_at_exit.pids.end(), left.begin(), left.end());
  kill_at_exit.pids.push_back(host);
  // The node cannot act on its run host's death: it is stopped, then both are killed.
  ASSERT_EQ(::kill(node, SIGSTOP), 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_EQ(::kill(node, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(node, &status, 0), node);
  ASSERT_TRUE(holds_within([&] { return !running(host); }, 5s));
  for (const pid_t pid : left) EXPECT_TRUE(running(pid)) << pid;
  child_records::use_directory(records.path());
  (void)child_records::end_leftovers();
  child_records::use_directory({});
  EXPECT_TRUE(holds_within([&] { return std::none_of(left.begin(), left.end(), [](pid_t pid) { return running(pid); }); }, 1s));
}

// A quit lets the run host finish its end within its own bound.
TEST(RunHost, AQuitWaitsForTheRunHostsOwnEnd) {
  node_test::TempDir dir;
  const std::string mode = "slow-end 3000 " + (dir.path() / "finished").string();
  HostUnderTest host_setup(run_host::Limits{}, mode.c_str());
  ASSERT_TRUE(run_host::start());
  const auto began = std::chrono::steady_clock::now();
  (void)run_host::end(run_host::kQuitWait);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  EXPECT_TRUE(fs::exists(dir.path() / "finished")) << "the run host was killed before it finished";
}

// Answers at the limit, either side of it: every start is the starter's or is killed and released.
TEST(RunHost, AStartAnsweredAtItsLimitLeavesNoChildNobodyOwns) {
  node_test::TempDir dir;
  const fs::path log = dir.path() / "pids";
  const std::string mode = "answer 50 " + log.string();
  HostUnderTest host_setup(run_host::Limits{.answer = 50ms, .liveness = 2000ms}, mode.c_str());
  std::atomic<int> started{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < 50; ++i) {
        // A new stand-in is up and reading first: its start-up is not what is late.
        (void)run_host::start();
        const pid_t host = run_host::process_id().value_or(0);
        (void)holds_within([&] { return fs::exists(log.string() + ".ready." + std::to_string(host)); }, 5s);
        Command command = fake({"sleep", "60000"});
        command.new_process_group = i % 2 == 0;
        command.kill_on_drop = command.new_process_group ? KillOnDrop::group : KillOnDrop::child;
        Result<Child> child = spawn(command, io.get_executor());
        if (child) {
          ++started;
        } else {
          ++failed;
          const std::string text = child.error().message();
          EXPECT_TRUE(text == "the run host did not answer within 50 ms" || text == run_host::kStartLost) << text;
        }
      }
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(started + failed, 200);
  ::testing::Test::RecordProperty("started_in_time", started.load());
  (void)run_host::end(2s);
  std::vector<pid_t> pids;
  std::ifstream in(log);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  KillAtExit kill_at_exit{pids};
  // Enough children to tell: on a loaded machine many stand-ins miss their limit and are replaced
  // before they start anything.
  EXPECT_GE(pids.size(), 20u);
  EXPECT_TRUE(holds_within([&] { return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return running(pid); }); }, 2s));
  std::size_t records = 0;
  for (auto it = fs::directory_iterator(host_setup.records.path()); it != fs::directory_iterator(); ++it) ++records;
  EXPECT_EQ(records, 0u);
}

// The real run host with the test as its node, over a raw link.
struct RawHost {
  Fd socket;
  pid_t pid = 0;
  RawHost() {
    std::pair<Fd, Fd> sockets;
    EXPECT_EQ(packet_socket_pair(sockets), 0);
    Result<pid_t> started = start_linked_child(NODE_RUN_HOST, {"0"}, sockets.second.fd, 3);
    EXPECT_TRUE(started);
    pid = started ? *started : 0;
    socket = std::move(sockets.first);
  }
  ~RawHost() {
    (void)run_host_messages::send(socket.fd, run_host_messages::End{});
    socket.reset();
    if (pid > 0) (void)reap_until(pid, -1, std::chrono::steady_clock::now() + 5s);
  }
  // The next report that is not an adoption, within `limit`.
  std::optional<run_host_messages::Message> next(std::chrono::milliseconds limit) {
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (detail::wait_ready(socket.fd, POLLIN, deadline) != 0) return std::nullopt;
      int error = 0;
      std::optional<run_host_messages::Received> received = run_host_messages::receive(socket.fd, error);
      if (!received) return std::nullopt;
      if (std::holds_alternative<run_host_messages::Adopted>(received->message) ||
          std::holds_alternative<run_host_messages::Gone>(received->message)) {
        continue;
      }
      return std::move(received->message);
    }
  }
  run_host_messages::Start start(std::uint64_t id, std::vector<std::string> args) const {
    return run_host_messages::Start{.id = id,
                                    .new_process_group = false,
                                    .streams = {run_host_messages::Stream::null, run_host_messages::Stream::null,
                                                run_host_messages::Stream::null},
                                    .executable = node_test::fake_program("fake_child").string(),
                                    .argv = [&] {
                                      args.insert(args.begin(), "fake_child");
                                      return args;
                                    }(),
                                    .env = {},
                                    .working_dir = {}};
  }
};

// A message that does not fit fails alone: the start it was gets the system's error, the other runs
// go on and the next start works.
TEST(RunHost, AMessageThatDoesNotFitFailsAloneOnTheRunHost) {
  enum class Fault { cut_packet, cut_descriptors, first_packet_only };
  struct Case {
    const char* name;
    Fault fault;
    int error;
  };
  const Case cases[] = {
      {"a cut start", Fault::cut_packet, E2BIG},
      {"cut descriptors", Fault::cut_descriptors, EINVAL},
      {"a message's first packet only", Fault::first_packet_only, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHost host;
    ASSERT_EQ(run_host_messages::send(host.socket.fd, host.start(1, {"sleep", "60000"})), 0);
    std::optional<run_host_messages::Message> first = host.next(5s);
    ASSERT_TRUE(first && std::holds_alternative<run_host_messages::Started>(*first));
    const pid_t sleeper = std::get<run_host_messages::Started>(*first).pid;
    KillAtExit kill_at_exit{{sleeper}};
    std::vector<std::string> packets = run_host_messages::packets(host.start(2, {"exit", "0"}));
    ASSERT_EQ(packets.size(), 1u);
    std::string& packet = packets[0];
    std::vector<int> fds;
    std::vector<Fd> opened;
    switch (c.fault) {
      case Fault::cut_packet:
        packet.append(40 * 1024, 'x');
        break;
      case Fault::cut_descriptors:
        for (int i = 0; i < 20; ++i) {
          opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          fds.push_back(opened.back().fd);
        }
        break;
      case Fault::first_packet_only: {
        std::uint64_t size = 0;
        std::memcpy(&size, packet.data(), sizeof(size));
        size += 1000;
        std::memcpy(packet.data(), &size, sizeof(size));
        break;
      }
    }
    // Sent as the system takes it, past what one packet of the link may carry.
    iovec iov{.iov_base = packet.data(), .iov_len = packet.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_GE(::sendmsg(host.socket.fd, &msg, MSG_NOSIGNAL), 0) << std::strerror(errno);
    std::optional<run_host_messages::Message> failed = host.next(run_host_messages::kRestLimit + 2s);
    ASSERT_TRUE(failed && std::holds_alternative<run_host_messages::Started>(*failed));
    EXPECT_EQ(std::get<run_host_messages::Started>(*failed).id, 2u);
    EXPECT_EQ(std::get<run_host_messages::Started>(*failed).error, c.error);
    EXPECT_EQ(os_error_text(c.error), c.error == E2BIG ? "Argument list too long (os error 7)" : "Invalid argument (os error 22)");
    EXPECT_TRUE(running(sleeper));
    ASSERT_EQ(run_host_messages::send(host.socket.fd, host.start(3, {"exit", "4"})), 0);
    std::optional<run_host_messages::Message> next = host.next(5s);
    ASSERT_TRUE(next && std::holds_alternative<run_host_messages::Started>(*next));
    EXPECT_EQ(std::get<run_host_messages::Started>(*next).error, 0);
    std::optional<run_host_messages::Message> exited = host.next(5s);
    ASSERT_TRUE(exited && std::holds_alternative<run_host_messages::Exited>(*exited));
    EXPECT_EQ(std::get<run_host_messages::Exited>(*exited).child, 3u);
  }
}

// A report the node cannot read: the run host is replaced, the start fails with the named text.
TEST(RunHost, AnUnreadableReportReplacesTheRunHost) {
  HostUnderTest host_setup(run_host::Limits{}, "garbage");
  asio::io_context io;
  Result<Child> child = spawn(fake({"exit", "0"}), io.get_executor());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), run_host::kStartLost);
  ASSERT_TRUE(holds_within([&] { return !host_setup.said().empty(); }, 2s));
  EXPECT_NE(host_setup.said()[0].find("was replaced (its report could not be read: Protocol error (os error 71))"), std::string::npos)
      << host_setup.said()[0];
  ::unsetenv("FAKE_RUN_HOST");
  run_host::use_program(NODE_RUN_HOST);
  Result<Child> next = spawn(fake({"exit", "0"}), io.get_executor());
  ASSERT_TRUE(next) << next.error().message();
}

}  // namespace
}  // namespace node_lib::platform
