// The private work directory every request's files live under, and the names below it.
//
// The root (`runtime::Runtime::work_root`) sits in a shared temporary directory, so it is made with
// mode 0700 and refused when something else already holds its name: a symbolic link, a file, or a
// directory of another user. Below the root every family keeps its own layout: generation files
// directly in the root, per-request directories in "asr" and "ocr", synthesis files in "talk",
// tool workspaces in "tools", graph workspaces in "graphs". Relay ids become names only through
// `id_file_name`. A node holds a lock on the root itself for its life (`Claim`), so a second node
// sharing the temporary directory never sweeps the first one's files.
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace node_lib::work_dir {

// Areas below the root.
inline constexpr std::string_view kAsr = "asr";
inline constexpr std::string_view kOcr = "ocr";
inline constexpr std::string_view kTalk = "talk";
inline constexpr std::string_view kTools = "tools";
inline constexpr std::string_view kGraphs = "graphs";
// The graph asset cache when no home directory is known.
inline constexpr std::string_view kGraphAssets = "graph-assets-v1/sha256";

// The user the root must belong to: the effective user, unless a test names another.
uid_t current_owner();

// Blocking; thread-safe. Makes `root` (mode 0700; missing parents as usual) unless it exists, then
// checks it: a symbolic link, anything but a directory, or a directory not owned by `owner` is
// refused. An own directory that others can reach is narrowed to 0700. The root of the live `Claim`
// is then the directory its lock holds, locked anew when it is not (none taken yet, or the directory
// replaced since); another node's lock on it refuses it with "another ostrel node is already using
// the work directory <root>". Then makes `area` below it with its missing parents and returns
// root/area (the root itself for an empty area). `area` is relative to the root, or an absolute path
// inside it; one that would leave the root ("..", ".", a path elsewhere) is refused.
Result<std::filesystem::path> ensure(const std::filesystem::path& root, const std::filesystem::path& area = {},
                                     uid_t owner = current_owner());

// A node's hold on its work directory, from its start for its life: an exclusive lock on the root
// directory itself. Two nodes of one user whose instance locks differ can share one temporary
// directory; only the one holding the lock may sweep it. One claim at a time in a process; blocking.
class Claim {
 public:
  enum class Outcome {
    locked,        // the start may sweep the root
    another_node,  // another process holds the lock: the start is refused
    unusable,      // anything else (ensure's refusals, a lock the file system refuses): the start goes on
                   // without a sweep, and each `ensure` of the root says why until it can be used
  };

  // Checks the root as `ensure` does and locks it. From now until the claim goes, every `ensure` of
  // this root checks that the directory there is the one locked.
  explicit Claim(const std::filesystem::path& root, uid_t owner = current_owner());
  // Lets go of the lock; `ensure` locks nothing any more.
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  Outcome outcome() const { return outcome_; }
  // Why the root was not locked: "another ostrel node is already using the work directory <root>", or
  // ensure's or the system's text naming the root; empty once locked.
  const std::string& problem() const { return problem_; }

 private:
  Outcome outcome_ = Outcome::unusable;
  std::string problem_;
};

// For a start, before any work: removes what an earlier run of the node left in its work directory
// (its end cut short by a crash, a kill, or an upload that never finished): the generation files
// directly in the root (everything there but a directory, a lock file of an older node too) and every
// workspace in "tools" and "graphs" (those trees are moved aside at once and removed on the blocking
// pool). The other areas keep what they hold. Only a root `ensure` would accept as it stands (a
// directory of `owner`, no link) is touched; nothing is made. Call it only when a `Claim` has locked
// the root. Blocking. A tree that stays (a mount inside it, no permission) is said once, naming it: a
// warning line on standard error, and the same text to `warn` (from the blocking pool); other errors
// are ignored.
void remove_leftovers(const std::filesystem::path& root, uid_t owner = current_owner(),
                      std::function<void(const std::string&)> warn = {});

// `ensure` on the blocking pool, for callers on the node executor.
async::Awaitable<Result<std::filesystem::path>> prepare(std::filesystem::path root,
                                                        std::filesystem::path area = {},
                                                        uid_t owner = current_owner());

// A relay id as (part of) one file name: each "/" becomes "_", so nothing lands outside its
// directory; an id holding a NUL byte is refused.
Result<std::string> id_file_name(std::string_view id);

// "<id>-<t>" for a per-request directory: the id as `id_file_name` gives it, t the wall-clock time
// since the Unix epoch in nanoseconds, lowercase hexadecimal without leading zeros (0 before the epoch).
Result<std::string> request_dir_name(std::string_view id,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace node_lib::work_dir
