// Orphans and the children of this process on Linux: the child subreaper flag and /proc.
#include "platform/descendants.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/proc_file.hpp"

namespace node_lib::platform {

namespace {

// Children of this process still running, or (`ended`) ended and not yet collected.
std::vector<pid_t> children(bool ended) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const ProcStat& p : proc_stats()) {
    const bool gone = p.state == 'Z' || p.state == 'X';
    if (p.parent == self && gone == ended) out.push_back(p.pid);
  }
  return out;
}

// Waits for any child to end, without collecting it, and collects it when it is an orphan. A child
// whose starter collects it may stay uncollected for a while (a group leader held for its group): the
// others are then looked for in /proc, and the wait resumes a little later.
[[noreturn]] void collect_orphans() {
  for (;;) {
    const std::uint64_t seen = detail::starts();
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      // No child at all: no orphan can come before the next start, since every orphan descends from one.
      if (errno == ECHILD) detail::wait_for_start_after(seen);
      continue;
    }
    if (info.si_pid == 0 || detail::collect_if_orphan(info.si_pid)) continue;
    for (const pid_t pid : children(true)) (void)detail::collect_if_orphan(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

void adopt_orphans() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return;
    std::thread(collect_orphans).detach();
  });
}

std::size_t end_children(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t killed = 0;
  for (;;) {
    const std::vector<pid_t> running = children(false);
    if (running.empty()) return killed;
    for (const pid_t pid : running) {
      if (::kill(pid, SIGKILL) == 0) ++killed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return killed;
    // A killed child's own children are handed over once it has died.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace node_lib::platform
