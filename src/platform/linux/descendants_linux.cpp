// Orphans and the children of this process on Linux: the child subreaper flag and /proc.
#include "platform/descendants.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/fd.hpp"
#include "platform/linux/proc_file.hpp"
#include "support/whole_file.hpp"

namespace node_lib::platform {

namespace {

bool ended(const ProcStat& p) { return p.state == 'Z' || p.state == 'X'; }

// The ids the threads of `self` list as their children; nothing where the system keeps no such list.
std::optional<std::vector<pid_t>> listed_children(const std::filesystem::path& proc, pid_t self) {
  std::vector<pid_t> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(proc / std::to_string(self) / "task", ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    Result<std::string> text = read_whole_file(it->path() / "children", std::size_t{1} << 20);
    // A thread that has just ended lists nothing; a file that is not there is a system without lists.
    if (!text) {
      if (std::filesystem::exists(it->path())) return std::nullopt;
      continue;
    }
    const char* p = text->c_str();
    for (char* next = nullptr;; p = next) {
      const long pid = std::strtol(p, &next, 10);
      if (next == p) break;
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  return out;
}

// Whether the environment block of process `pid` (NUL-separated, as /proc gives it) holds the mark;
// nothing when it cannot be read (gone, or not readable by this process).
std::optional<bool> carries_mark(pid_t pid) {
  // An environment can be as large as the system lets a program's arguments be.
  Result<std::string> block =
      read_whole_file("/proc/" + std::to_string(pid) + "/environ", std::size_t{8} << 20);
  if (!block) return std::nullopt;
  const std::string entry = std::string(kDesktopMark) + "=";
  for (std::size_t at = 0; at < block->size();) {
    const std::size_t end = std::min(block->find('\0', at), block->size());
    if (block->compare(at, entry.size(), entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Kills the running child `pid` unless it carries the mark or cannot be read. Through a descriptor of
// the process itself, so that what was read and what is killed are the same process even if it ends
// and its id is taken meanwhile. True when it was killed.
bool end_unless_marked(pid_t pid) {
  const Fd process(::pidfd_open(pid, 0));
  if (process.fd < 0) return false;
  const std::optional<ProcStat> now = proc_stat("/proc", pid);
  if (!now || now->parent != ::getpid()) return false;
  const std::optional<bool> marked = carries_mark(pid);
  if (!marked || *marked) return false;
  // Ended meanwhile: what was read may be another process's.
  pollfd ended{.fd = process.fd, .events = POLLIN, .revents = 0};
  if (::poll(&ended, 1, 0) != 0) return false;
  return ::pidfd_send_signal(process.fd, SIGKILL, nullptr, 0) == 0;
}

// Waits for any child to end, without collecting it, and collects it when it is an orphan. A child
// whose starter collects it may stay uncollected for a while (a group leader held for its group): the
// other ended children are then looked for, and the wait resumes a little later, later still while the
// same child stays so.
[[noreturn]] void collect_orphans() {
  detail::CollectorPause pause;
  const std::filesystem::path proc("/proc");
  const pid_t self = ::getpid();
  for (;;) {
    const std::uint64_t seen = detail::starts();
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      // No child at all: no orphan can come before the next start, since every orphan descends from one.
      if (errno == ECHILD) detail::wait_for_start_after(seen);
      continue;
    }
    if (info.si_pid == 0 || detail::collect_if_orphan(info.si_pid)) continue;
    for (const pid_t pid : detail::ended_children(proc, self, info.si_pid)) (void)detail::collect_if_orphan(pid);
    std::this_thread::sleep_for(pause.next(info.si_pid, seen));
  }
}

}  // namespace

std::vector<pid_t> detail::ended_children(const std::filesystem::path& proc, pid_t self, pid_t known) {
  std::vector<pid_t> out;
  const std::optional<std::vector<pid_t>> listed = listed_children(proc, self);
  // The lists may miss a child that changed parents while they were read: then every process is looked at.
  if (listed && std::find(listed->begin(), listed->end(), known) != listed->end()) {
    for (const pid_t pid : *listed) {
      const std::optional<ProcStat> p = proc_stat(proc, pid);
      if (p && p->parent == self && ended(*p)) out.push_back(pid);
    }
    return out;
  }
  for (const ProcStat& p : proc_stats(proc)) {
    if (p.parent == self && ended(p)) out.push_back(p.pid);
  }
  return out;
}

void adopt_orphans() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return;
    std::thread(collect_orphans).detach();
  });
}

void mark_desktop_side() { (void)::setenv(std::string(kDesktopMark).c_str(), "1", 0); }

std::size_t end_children(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t self = ::getpid();
  std::size_t killed = 0;
  for (;;) {
    // Every process is looked at: this runs once, and must find every child.
    std::size_t signalled = 0;
    for (const ProcStat& p : proc_stats()) {
      if (p.parent == self && !ended(p) && end_unless_marked(p.pid)) ++signalled;
    }
    killed += signalled;
    if (signalled == 0 || std::chrono::steady_clock::now() >= deadline) return killed;
    // A killed child's own children are handed over once it has died.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace node_lib::platform
