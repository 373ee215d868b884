/*
 * Starts real child processes through spawn and checks what comes back: exit status, piped output,
 * system errors, signals, and who is left in the process table. Most cases build a command for the
 * fake_child helper, whose arguments are a small script of actions, spawn it inside a coroutine
 * and let node_test::run_async drive that coroutine to its result. Because a process's end is seen
 * only some time after it happens, the checks on pids poll /proc up to a deadline instead of
 * looking once. The tests share process-wide state, namely the working directory, the environment,
 * open descriptors and the children of the run host, so a test that changes some of it puts it
 * back, and leftover zombies are counted across all of them.
 */
#include "platform/process/child_process.hpp"
#include "platform/host/run_host.hpp"
#include "platform/linux/proc_file.hpp"

#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"
#include "support/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The three modes default to inherit, so a test names only the streams it needs as pipes; a stream
// left at inherit is the test program's own.
Command fake(std::vector<std::string> args, Stdio in = Stdio::inherit, Stdio out = Stdio::inherit,
             Stdio err = Stdio::inherit) {
  Command c;
  c.program = node_test::fake_program("fake_child").string();
  c.args = std::move(args);
  c.stdin_mode = in;
  c.stdout_mode = out;
  c.stderr_mode = err;
  return c;
}

// /proc/<pid>/stat, or empty once the process is gone (also when it goes while being read).
std::string proc_stat(const std::string& pid) {
  return platform::read_proc_file("/proc/" + pid + "/stat").value_or("");
}

// 'Z' for a zombie, 0 when the process no longer exists.
char process_state(int pid) {
  const std::string stat = proc_stat(std::to_string(pid));
  // The command name stands in parentheses and may itself contain ')' or spaces, so the last ')'
  // is the one that ends it. In "42 (a) b) S 1" the state 'S' is two characters after that last
  // ')'.
  const auto close = stat.rfind(')');
  // An empty stat has no ')' and so gives 0, the answer for a process that is gone; the length
  // check covers text cut off right after the name.
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Polls (bounded) until the process is gone; with `zombie_ok`, a zombie counts as ended.
bool ends_within(int pid, std::chrono::milliseconds limit, bool zombie_ok) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The state is looked at before the deadline, so even a limit of zero gets one look.
    const char s = process_state(pid);
    if (s == 0 || (zombie_ok && s == 'Z')) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Zombie children of this process and of its run host, the parent of every child it starts (each one
// a child nobody reaped).
int zombie_children() {
  // Without a run host the id becomes -1, which is no process's parent id, so only this process's
  // own children are counted.
  const pid_t host = run_host::process_id().value_or(-1);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names under /proc are processes; entries such as "self" or "meminfo" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_stat(name);
    const auto close = stat.rfind(')');
    // The process can end between the directory listing and this read; its stat is then empty and
    // it is skipped, not counted.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // What follows the name is the state and then the parent's id, as in " Z 17 ...". Extraction
    // skips the blanks, so the two reads take 'Z' and 17.
    std::istringstream rest(stat.substr(close + 1));
    if (rest >> state >> ppid && state == 'Z' && (ppid == ::getpid() || ppid == host)) ++count;
  }
  return count;
}

// An orphan that has just ended is the run host's to reap at its next look.
bool no_zombie_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (zombie_children() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int read_pid_file(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(p);
    int pid = 0;
    // A file that does not exist yet, or is still empty, fails the extraction and is tried again
    // after a pause. 0 therefore means that no pid appeared in time, and callers check for a value
    // above 0.
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ChildProcess, ReportsExitStatusAsText) {
  struct Case {
    std::vector<std::string> args;
    bool success;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"exit", "0"}, true, "exit status: 0"},
      {{"exit", "3"}, false, "exit status: 3"},
      {{"raise", "9"}, false, "signal: 9 (SIGKILL)"},
      {{"raise", "15"}, false, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    // The command is taken by value so that it lives in the coroutine's own frame; the temporary
    // passed at the call is gone by the time the child is waited for.
    auto task = [](Command cmd) -> Awaitable<Result<ExitStatus>> {
      auto child = spawn(cmd, co_await asio::this_coro::executor);
      if (!child) co_return child.error();
      co_return co_await child->wait();
    };
    auto status = node_test::run_async(task(fake(c.args)));
    // Two layers have to hold before the status can be read: run_async's own result, then the
    // Result the coroutine returned. That is why the lines below dereference twice.
    ASSERT_TRUE(status && status->ok()) << c.text;
    EXPECT_EQ((*status)->success(), c.success) << c.text;
    EXPECT_EQ((*status)->to_string(), c.text);
  }
  // Filled in by hand with no process behind it, since whether a real crash dumps core depends on
  // the machine's limits.
  ExitStatus dumped{.exited = false, .code = 0, .signal = 11, .core_dumped = true};
  EXPECT_EQ(dumped.to_string(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ChildProcess, SeveralMebibytesOnBothStreamsCompleteWithoutDeadlock) {
  // That is 6291456 bytes for each stream, while a Linux pipe holds 64 KiB by default. The child
  // blocks in its write unless both pipes are being emptied, so a wait that did not read them
  // would never end.
  constexpr std::size_t kBytes = 6 * 1024 * 1024;
  auto task = []() -> Awaitable<Result<Output>> {
    Command cmd =
        fake({"both", std::to_string(kBytes), "exit", "0"}, Stdio::inherit, Stdio::piped, Stdio::piped);
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return child.error();
    co_return co_await child->wait_with_output();
  };
  auto out = node_test::run_async(task());
  ASSERT_TRUE(out && out->ok());
  EXPECT_TRUE((*out)->status.success());
  EXPECT_EQ((*out)->stdout_data.size(), kBytes);
  EXPECT_EQ((*out)->stderr_data.size(), kBytes);
  // Each stream has its own letter, so a single byte that landed in the wrong buffer is found here
  // even if the sizes agree.
  EXPECT_EQ((*out)->stdout_data.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ((*out)->stderr_data.find_first_not_of('e'), std::string::npos);
}

TEST(ChildProcess, SpawnFailuresCarryTheSystemError) {
  node_test::TempDir dir;
  node_test::write_text(dir / "not-executable", "#!/bin/sh\n");
  // The literal is split because 'E' is a hex digit: written in one piece, the escape would run on
  // as \x7fE instead of ending at \x7f.
  node_test::write_text(dir / "garbage", "\x7f" "ELF but not really");
  // With execute permission the exec gets as far as the file's contents and fails with ENOEXEC;
  // without it the answer would be EACCES, as for the file above.
  std::filesystem::permissions(dir / "garbage", std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    int os_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), ENOENT, "No such file or directory (os error 2)"},
      {"no-such-program-anywhere", ENOENT, "No such file or directory (os error 2)"},
      {"", ENOENT, "No such file or directory (os error 2)"},
      {(dir / "not-executable").string(), EACCES, "Permission denied (os error 13)"},
      {(dir / "garbage").string(), ENOEXEC, "Exec format error (os error 8)"},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    Command cmd;
    cmd.program = c.program;
    // Starts at -1, which is no errno value, so the comparison below holds only if spawn has
    // written the error.
    int err = -1;
    auto child = spawn(cmd, ctx.get_executor(), &err);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(err, c.os_error) << c.program;
    EXPECT_EQ(child.error().message(), c.text) << c.program;
    // Awaited, the same.
    int awaited_err = -1;
    auto awaited = node_test::run_async([](Command command, int* e) -> Awaitable<Result<Child>> {
      const Executor ex = co_await asio::this_coro::executor;
      // Starting and awaiting are separate steps here, so the error pointer must stay valid until
      // the await is over; it points at a local of the loop body, which outlasts the run_async
      // call.
      auto starting = spawn_async(std::move(command), ex, e);
      co_return co_await std::move(starting);
    }(cmd, &awaited_err));
    ASSERT_TRUE(awaited);
    ASSERT_FALSE(awaited->ok()) << c.program;
    EXPECT_EQ(awaited_err, c.os_error) << c.program;
    EXPECT_EQ(awaited->error().message(), c.text) << c.program;
  }
  // A child that failed to exec has been collected.
  EXPECT_TRUE(no_zombie_within(5s)) << zombie_children();
}

TEST(ChildProcess, BareNameIsLookedUpOnPath) {
  auto task = []() -> Awaitable<Result<Output>> {
    Command cmd;
    cmd.program = "fake_child";
    cmd.args = {"print", "found"};
    // The first entry is a directory that does not exist, so the search has to go on to the second
    // entry instead of giving up.
    cmd.set_env("PATH", "/nonexistent:" + node_test::fake_program("fake_child").parent_path().string());
    cmd.stdout_mode = Stdio::piped;
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return child.error();
    co_return co_await child->wait_with_output();
  };
  auto out = node_test::run_async(task());
  ASSERT_TRUE(out && out->ok()) << (out && !out->ok() ? out->error().message() : "");
  EXPECT_EQ((*out)->stdout_data, "found\n");
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndNoLeakedDescriptors) {
  node_test::TempDir dir;
  // A descriptor without O_CLOEXEC, as a careless library might leave one.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ::setenv("NODE_TEST_DROPPED", "x", 1);
  auto task = [](std::string cwd) -> Awaitable<Result<Output>> {
    // Each action prints one line, in the order given: the variable that was set, "<unset>" for
    // the removed one, the working directory, and "none" when no extra descriptor is open. The
    // expected text below follows that order.
    Command cmd = fake({"env", "OSTREL_BIN", "env", "NODE_TEST_DROPPED", "cwd", "fds"}, Stdio::null,
                       Stdio::piped, Stdio::piped);
    cmd.set_env("OSTREL_BIN", "/opt/ostrel").remove_env("NODE_TEST_DROPPED");
    cmd.working_dir = cwd;
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return child.error();
    co_return co_await child->wait_with_output();
  };
  // The path is canonical on both sides, because a process reports its working directory with
  // symbolic links resolved. The stray descriptor and the variable are undone only after this
  // call, so both are in place while the child starts.
  auto out = node_test::run_async(task(std::filesystem::canonical(dir.path()).string()));
  ::close(stray);
  ::unsetenv("NODE_TEST_DROPPED");
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ((*out)->stdout_data, "/opt/ostrel\n<unset>\n" +
                                     std::filesystem::canonical(dir.path()).string() + "\nnone\n");
}

// This process ignores SIGPIPE, and the run host between it and its children ignores the terminating
// signals too; a child gets none of them ignored.
TEST(ChildProcess, AChildGetsTheSignalsItsStarterIgnoresAtTheirDefaults) {
  // std::signal returns the previous handler, so this checks that SIGPIPE was already ignored and
  // leaves it ignored.
  ASSERT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN) << "the test program ignores SIGPIPE from its start";
  auto task = [&]() -> Awaitable<Result<Output>> {
    Command cmd;
    cmd.program = "sh";
    // /proc/self is grep itself here. Ignored signals stay ignored across fork and exec, so what
    // grep shows is what the shell was started with.
    cmd.args = {"-c", "grep SigIgn: /proc/self/status"};
    cmd.stdout_mode = Stdio::piped;
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return child.error();
    co_return co_await child->wait_with_output();
  };
  auto out = node_test::run_async(task());
  ASSERT_TRUE(out && out->ok());
  std::istringstream lines((*out)->stdout_data);
  std::string ignored;
  // The first word read is the label "SigIgn:", and the second read replaces it with the
  // hexadecimal mask.
  lines >> ignored >> ignored;
  const unsigned long long mask = std::stoull(ignored, nullptr, 16);
  for (const int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    // Signal s is bit s - 1 of the mask: SIGPIPE is 13, so it would show as bit 12, 0x1000.
    EXPECT_EQ(mask & (1ull << (s - 1)), 0u) << "signal " << s << ": " << (*out)->stdout_data;
  }
}

// A bare name is looked up only in PATH's absolute entries: an empty entry (a PATH beginning with
// ":") or a relative one would run whatever lies in the directory the node was started from.
TEST(ChildProcess, ABareNameIsNotLookedUpInEmptyOrRelativePathEntries) {
  node_test::TempDir dir;
  const std::filesystem::path start = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(start / "bin");
  for (const std::filesystem::path& stand_in : {start / "ostrel", start / "bin" / "ostrel"}) {
    std::ofstream(stand_in) << "#!/bin/sh\necho stand-in\n";
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path before = std::filesystem::current_path();
  // Restores the working directory on any way out, including the early return of a failed ASSERT.
  // Declared after dir, it is destroyed first, so the process has left the temporary directory
  // before dir goes.
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{before};
  std::filesystem::current_path(start);
  for (const std::string path : {":/nonexistent", "bin:/nonexistent", "./bin", "."}) {
    SCOPED_TRACE("PATH=" + path);
    // Capturing by reference is fine here because run_async finishes the coroutine within the same
    // loop pass, while path and the lambda still exist.
    auto task = [&]() -> Awaitable<Result<Output>> {
      Command cmd;
      cmd.program = "ostrel";
      cmd.stdout_mode = Stdio::piped;
      cmd.clear_env = true;
      cmd.set_env("PATH", path);
      int error = 0;
      auto child = spawn(cmd, co_await asio::this_coro::executor, &error);
      if (!child) co_return child.error();
      co_return co_await child->wait_with_output();
    };
    auto out = node_test::run_async(task());
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok()) << "ran: " << (*out)->stdout_data;
    EXPECT_EQ(out->error().message(), "No such file or directory (os error 2)");
  }
}

TEST(ChildProcess, PipesCarryLinesBothWays) {
  auto task = []() -> Awaitable<void> {
    Command cmd = fake({"cat", "eprint", "done"}, Stdio::piped, Stdio::piped, Stdio::piped);
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    // EXPECT with a co_return after it takes the place of ASSERT, whose plain return statement is
    // not allowed in a coroutine.
    EXPECT_TRUE(child.ok());
    if (!child) co_return;
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // A stream can be taken once; the second take finds nothing, because the first caller now owns
    // that end of the pipe.
    EXPECT_FALSE(child->take_stdout().has_value());
    EXPECT_TRUE((co_await in->write_all("one\ntwo\nlast without end")).ok());
    // Closing the pipe is what gives the child its end of input. Without it "cat" would go on
    // waiting, and so would the loop below that reads until the output ends.
    in->close();
    std::vector<std::string> lines;
    for (;;) {
      auto line = co_await out->read_line();
      EXPECT_TRUE(line.ok());
      // Two endings look alike here: an error, already reported by the line above, and an empty
      // optional, which marks the end of the stream.
      if (!line || !*line) break;
      lines.push_back(**line);
    }
    // The last piece has no newline before the end of input and still comes back as a line.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last without end"}));
    auto tail = co_await err->read_to_end();
    EXPECT_EQ(tail.ok() ? *tail : "", "done\n");
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && status->success());
  };
  EXPECT_TRUE(node_test::run_async(task()));
}

TEST(ChildProcess, OverlongLineAndClosedStdinAreErrors) {
  auto task = []() -> Awaitable<void> {
    Command cmd = fake({"out", "5000", "exit", "0"}, Stdio::piped, Stdio::piped);
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child) co_return;
    auto out = child->take_stdout();
    // The 5000 bytes contain no newline within the first 1000, so the read stops with an error
    // instead of growing its buffer until the stream ends.
    auto line = co_await out->read_line(1000);
    EXPECT_FALSE(line.ok());
    if (!line) {
      EXPECT_EQ(line.error().message(), "line longer than 1000 bytes");
    }
    // Waiting first makes the outcome certain: once the child has exited, the reading end of its
    // stdin is closed. The write then fails with EPIPE, and does not end the test program because
    // SIGPIPE is ignored in it.
    EXPECT_TRUE((co_await child->wait()).ok());
    // The child has exited without reading: its stdin has no reader any more.
    auto in = child->take_stdin();
    std::string big(1 << 20, 'x');
    auto w = co_await in->write_all(big);
    EXPECT_FALSE(w.ok());
    if (!w) {
      EXPECT_EQ(w.error().message(), "Broken pipe (os error 32)");
    }
  };
  EXPECT_TRUE(node_test::run_async(task()));
}

TEST(ChildProcess, KillingTheGroupEndsTheGrandchild) {
  node_test::TempDir dir;
  auto task = [](std::string pidfile) -> Awaitable<int> {
    Command cmd = fake({"grandchild", pidfile, "pgid", "sleep", "60000"}, Stdio::inherit, Stdio::piped);
    cmd.new_process_group = true;
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child) co_return 0;
    auto out = child->take_stdout();
    auto pgid = co_await out->read_line();
    // A group's id is the pid of its leader, so equality shows that the child leads a new group
    // and did not stay in the test's own.
    EXPECT_TRUE(pgid.ok() && *pgid && **pgid == std::to_string(child->id()));
    EXPECT_TRUE(child->kill_group().ok());
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && status->to_string() == "signal: 9 (SIGKILL)");
    co_return read_pid_file(pidfile, 5s);
  };
  auto grandchild = node_test::run_async(task((dir / "gc.pid").string()));
  ASSERT_TRUE(grandchild && *grandchild > 0);
  // A zombie does not count as ended here: the orphaned grandchild must also have been reaped.
  EXPECT_TRUE(ends_within(*grandchild, 10s, false));
}

TEST(ChildProcess, KillOnDropChoices) {
  node_test::TempDir dir;
  struct Case {
    KillOnDrop kill;
    bool group;
    bool child_killed;       // the child ends at once
    bool grandchild_killed;  // and its group with it
  };
  // The group case needs a group of its own, since the kill is meant to reach the grandchild too.
  // The none case also has one, which shows that a group alone does not cause a kill.
  const std::vector<Case> cases = {
      {KillOnDrop::child, false, true, false},
      {KillOnDrop::group, true, true, true},
      {KillOnDrop::none, true, false, false},
  };
  for (const auto& c : cases) {
    // A file name for each case, so that a pid left by the case before cannot be read as this
    // one's.
    const auto pidfile = (dir / ("gc-" + std::to_string(static_cast<int>(c.kill)))).string();
    // A child that is to be killed sleeps far longer than the 10 s allowed below, so only the kill
    // can explain its end in time. One that is not killed sleeps briefly and ends by itself.
    Command cmd = fake({"grandchild", pidfile, "sleep", c.child_killed ? "60000" : "300"});
    cmd.kill_on_drop = c.kill;
    cmd.new_process_group = c.group;
    // This context is never run, so the reaping checked below cannot depend on the caller's event
    // loop.
    asio::io_context ctx;
    int pid = 0;
    {
      auto child = spawn(cmd, ctx.get_executor());
      ASSERT_TRUE(child.ok());
      pid = child->id();
      // The grandchild must exist before the child handle is dropped at the end of this block;
      // otherwise the kill could come first and there would be no grandchild to check.
      ASSERT_GT(read_pid_file(pidfile, 5s), 0);
    }
    const int gc = read_pid_file(pidfile, 5s);
    // Killed or not, the child is reaped (no zombie) once it has ended.
    EXPECT_TRUE(ends_within(pid, c.child_killed ? 10s : 20s, false)) << static_cast<int>(c.kill);
    if (c.grandchild_killed) {
      EXPECT_TRUE(ends_within(gc, 10s, false));
    } else {
      // The survivor is checked and then killed by the test itself, so that it does not outlive
      // the case.
      EXPECT_NE(process_state(gc), 0);
      ::kill(gc, SIGKILL);
    }
  }
  EXPECT_TRUE(no_zombie_within(5s)) << zombie_children();
}

TEST(ChildProcess, TimedOutWaitLeavesTheChildRunning) {
  auto task = []() -> Awaitable<void> {
    Command cmd = fake({"sleep", "60000"});
    // Should a check fail before the explicit kill, dropping the handle still ends the long
    // sleeper.
    cmd.kill_on_drop = KillOnDrop::child;
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child) co_return;
    auto w = child->wait();
    // The wait loses to the 50 ms limit and r is empty. Giving up the wait must not use up the
    // child's status: try_wait still finds it running, and the second wait further down gets the
    // real result.
    auto r = co_await async::with_timeout(std::chrono::milliseconds(50), std::move(w));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(child->try_wait().has_value());
    EXPECT_TRUE(child->kill().ok());
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && status->to_string() == "signal: 9 (SIGKILL)");
  };
  EXPECT_TRUE(node_test::run_async(task()));
}


TEST(ChildProcess, ReadToEndTakesNoMoreThanOneBytePastItsLimit) {
  auto task = []() -> Awaitable<void> {
    Command cmd = fake({"out", "100", "exit", "0"}, Stdio::inherit, Stdio::piped);
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child) co_return;
    auto out = child->take_stdout();
    // The one byte past the limit is what tells output of exactly 10 bytes, which is allowed, from
    // longer output.
    auto limited = co_await out->read_to_end(10);
    EXPECT_FALSE(limited.ok());
    if (!limited) {
      EXPECT_EQ(limited.error().message(), "output larger than 10 bytes");
    }
    // Eleven bytes were taken from the pipe; the rest is still there.
    auto rest = co_await out->read_to_end();
    // 100 bytes written less the 11 already taken leaves 89.
    EXPECT_EQ(rest.ok() ? rest->size() : 0u, 89u);
    EXPECT_TRUE((co_await child->wait()).ok());
  };
  EXPECT_TRUE(node_test::run_async(task()));
}

TEST(ChildProcess, AGroupStaysSignallableThroughItsHandleAfterTheLeaderExited) {
  node_test::TempDir dir;
  struct Pids {
    int leader = 0;
    int grandchild = 0;
  };
  // Declared outside the coroutine so that the group's handle outlives the child's, which is
  // destroyed when the coroutine ends.
  ProcessGroup group;
  auto task = [](std::string pidfile, ProcessGroup* handle) -> Awaitable<Pids> {
    Command cmd = fake({"grandchild", pidfile, "exit", "0"});
    cmd.new_process_group = true;
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child) co_return Pids{};
    *handle = child->process_group();
    // The wait reports the leader's exit although the group handle still keeps it from being
    // reaped, so knowing the status and collecting the process are separate steps.
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && status->success());
    co_return Pids{child->id(), read_pid_file(pidfile, 5s)};
  };
  const auto pids = node_test::run_async(task((dir / "gc.pid").string(), &group));
  ASSERT_TRUE(pids && pids->leader > 0 && pids->grandchild > 0);
  ASSERT_TRUE(group);
  // The child's handle is gone; the group's handle keeps the exited leader from being reaped, so
  // its id cannot be taken by another process.
  EXPECT_EQ(process_state(pids->leader), 'Z');
  EXPECT_NE(process_state(pids->grandchild), 0);
  EXPECT_TRUE(group.kill().ok());
  EXPECT_TRUE(ends_within(pids->grandchild, 10s, false));
  // Assigning an empty handle releases the last hold on the leader; only now can it be reaped and
  // vanish from /proc.
  group = ProcessGroup();
  EXPECT_TRUE(ends_within(pids->leader, 10s, false));
  EXPECT_TRUE(no_zombie_within(5s)) << zombie_children();

  // A child without a group of its own has no group handle.
  asio::io_context ctx;
  auto lone = spawn(fake({"exit", "0"}), ctx.get_executor());
  ASSERT_TRUE(lone.ok());
  EXPECT_FALSE(lone->process_group());
  // Killing through an empty handle succeeds and does nothing, so callers need not test the handle
  // first.
  EXPECT_TRUE(lone->process_group().kill().ok());
}

}  // namespace
}  // namespace node_lib::platform
