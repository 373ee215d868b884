// Which children of this process their starters collect, apart from the orphans handed over to it.
#include "platform/descendants.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace node_lib::platform {

namespace {

struct Owned {
  std::mutex m;
  std::condition_variable started;
  // How many starters hold each id (a reused id can be owned anew before its old owner says so).
  std::unordered_map<pid_t, unsigned> pids;
  std::uint64_t starts = 0;
  // Starts under way: a child of theirs may have ended before its starter could name it.
  unsigned starting = 0;
};

// Never destroyed: children may be collected during static destruction.
Owned& owned() {
  static auto* o = new Owned;
  return *o;
}

}  // namespace

ChildStart::ChildStart() {
  Owned& o = owned();
  const std::lock_guard lock(o.m);
  ++o.starting;
}

ChildStart::~ChildStart() {
  Owned& o = owned();
  const std::lock_guard lock(o.m);
  --o.starting;
}

void ChildStart::own(pid_t pid) {
  Owned& o = owned();
  const std::lock_guard lock(o.m);
  ++o.pids[pid];
  ++o.starts;
  o.started.notify_all();
}

void collected(pid_t pid) {
  Owned& o = owned();
  const std::lock_guard lock(o.m);
  const auto it = o.pids.find(pid);
  if (it != o.pids.end() && --it->second == 0) o.pids.erase(it);
}

namespace detail {

std::uint64_t starts() {
  Owned& o = owned();
  const std::lock_guard lock(o.m);
  return o.starts;
}

void wait_for_start_after(std::uint64_t seen) {
  Owned& o = owned();
  std::unique_lock lock(o.m);
  o.started.wait(lock, [&] { return o.starts > seen; });
}

bool collect_if_orphan(pid_t pid) {
  Owned& o = owned();
  // With no start under way, an ended child not named here is nobody's to wait for.
  const std::lock_guard lock(o.m);
  if (pid <= 0 || o.starting > 0 || o.pids.contains(pid)) return false;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid;
}

std::chrono::milliseconds CollectorPause::next(pid_t waitable, std::uint64_t starts) {
  if (waitable != last_ || starts != starts_ || pause_.count() == 0) {
    last_ = waitable;
    starts_ = starts;
    pause_ = kFirst;
  } else {
    pause_ = std::min(pause_ * 2, kLongest);
  }
  return pause_;
}

}  // namespace detail

}  // namespace node_lib::platform
