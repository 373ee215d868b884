// The program's last word to what it started: a child that stays in the program's process group can
// leave children of its own, which no record names and no group signal reaches, and one in a group or
// session of its own can too. From the program's start such orphans are made the program's own
// children: collected when they end during the run, ended with the rest at the program's end.
//
// Every child this process starts itself goes through a `ChildStart` (spawn() does), so that the
// orphans' collector never takes the exit of a child its starter waits for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace node_lib::platform {

// From now on a process whose parent ends while it runs becomes a child of this process (where the
// system can do that), and one that ends as such is collected at once, by a thread of its own. Called
// early at the program's start, before its first child; later calls do nothing more.
void adopt_orphans();

// Held around the start of a child until it is named with own(): meanwhile the orphans' collector
// takes no exit, so a child that ends at once is still its starter's to collect.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // The child just started: its starter collects it, and tells collected() once it has.
  void own(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
};

// The starter of `pid` has collected it (or will never wait for it again).
void collected(pid_t pid);

// Kills every child this process still has, again and again while killed ones hand their own children
// over, until none is left running or `limit` has passed. Blocking. Returns how many it killed.
std::size_t end_children(std::chrono::milliseconds limit);

namespace detail {
// How many children have been started so far.
std::uint64_t starts();
// Blocks until a child is started after the first `seen` ones.
void wait_for_start_after(std::uint64_t seen);
// Collects `pid`, an ended child of this process, unless a starter owns it. True when it did.
bool collect_if_orphan(pid_t pid);
}  // namespace detail

}  // namespace node_lib::platform
