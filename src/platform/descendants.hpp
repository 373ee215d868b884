// The program's last word to what it started: a child that stays in the program's process group can
// leave children of its own, which no record names and no group signal reaches, and one in a group or
// session of its own can too. From the program's start such orphans are made the program's own
// children: collected when they end during the run, and those that descend from its runs ended with
// the rest at the program's end.
//
// Orphans that do not descend from a run come too: a browser the window process opened once its
// launcher has gone, a bus daemon a library started. Those carry kDesktopMark in their environment,
// inherited from this process (spawn() leaves it out of every run's), and the end leaves them alone.
//
// Every child this process starts itself goes through a `ChildStart` (spawn() does), so that the
// orphans' collector never takes the exit of a child its starter waits for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace node_lib::platform {

// From now on a process whose parent ends while it runs becomes a child of this process (where the
// system can do that), and one that ends as such is collected at once, by a thread of its own. Called
// early at the program's start, before its first child; later calls do nothing more.
void adopt_orphans();

// The variable whose presence in a process's environment says it was not started by one of this
// program's runs.
inline constexpr std::string_view kDesktopMark = "OSTREL_NODE_DESKTOP";

// Puts kDesktopMark into this process's environment, so that whatever the program starts other than
// through spawn() (the window process and what it opens, what libraries start) inherits it. Called at
// the program's start, before any thread.
void mark_desktop_side();

// Held around the start of a child until it is named with own(): meanwhile the orphans' collector
// takes no exit, so a child that ends at once is still its starter's to collect. Starts do not wait
// for each other, nor does a child's collection wait for a start (an exec can take long).
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // The child just started: its starter collects it, and tells collected() once it has.
  void own(pid_t pid);
};

// The starter of `pid` has collected it (or will never wait for it again).
void collected(pid_t pid);

// Kills every child this process still has that does not carry kDesktopMark, again and again while
// killed ones hand their own children over, until none of them is left running or `limit` has passed.
// A child whose environment cannot be read is left too: nothing shows it is a run's. Blocking.
// Returns how many it killed.
std::size_t end_children(std::chrono::milliseconds limit);

namespace detail {
// How many children have been started so far.
std::uint64_t starts();
// Blocks until a child is started after the first `seen` ones.
void wait_for_start_after(std::uint64_t seen);
// Collects `pid`, an ended child of this process, unless a starter owns it or a start is under way
// (whose child it may be). True when it did.
bool collect_if_orphan(pid_t pid);

// The ended, uncollected children of process `self` as the /proc tree at `proc` shows them: from its
// threads' lists of children where the system keeps them and they hold `known` (a child just seen to
// be waitable), else from every process there.
std::vector<pid_t> ended_children(const std::filesystem::path& proc, pid_t self, pid_t known);

// How long the orphans' collector pauses before it looks again while the child it sees waitable is one
// whose starter collects it (a group leader held for its group can stay so for the rest of the run):
// a short pause at first, longer ones while the same child stays so and nothing new is started.
class CollectorPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{200};
  static constexpr std::chrono::milliseconds kLongest{3200};

  std::chrono::milliseconds next(pid_t waitable, std::uint64_t starts);

 private:
  pid_t last_ = 0;
  std::uint64_t starts_ = 0;
  std::chrono::milliseconds pause_{0};
};
}  // namespace detail

}  // namespace node_lib::platform
