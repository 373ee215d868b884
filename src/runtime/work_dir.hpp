// The private work directory every request's files live under, and the names below it.
//
// The root (`runtime::Runtime::work_root`) sits in a shared temporary directory, so it is made with
// mode 0700 and refused when something else already holds its name: a symbolic link, a file, or a
// directory of another user. Below the root every family keeps its own layout: generation files
// directly in the root, per-request directories in "asr" and "ocr", synthesis files in "talk",
// tool workspaces in "tools", graph workspaces in "graphs". Relay ids become names only through
// `id_file_name`.
#pragma once

#include "platform/instance_lock.hpp"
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
// The lock a node holds in the root for its life.
inline constexpr std::string_view kLockFileName = "node.lock";
// The graph asset cache when no home directory is known.
inline constexpr std::string_view kGraphAssets = "graph-assets-v1/sha256";

// The user the root must belong to: the effective user, unless a test names another.
uid_t current_owner();

// Blocking. Makes `root` (mode 0700; missing parents as usual) unless it exists, then checks it: a
// symbolic link, anything but a directory, or a directory not owned by `owner` is refused. An own
// directory that others can reach is narrowed to 0700. Then makes `area` below it with its missing
// parents and returns root/area (the root itself for an empty area). `area` is relative to the root,
// or an absolute path inside it; one that would leave the root ("..", ".", a path elsewhere) is refused.
Result<std::filesystem::path> ensure(const std::filesystem::path& root, const std::filesystem::path& area = {},
                                     uid_t owner = current_owner());

// Blocking. For a start, before anything in the root is touched: `ensure`s the root and takes the lock
// root/"node.lock", held until the value goes (or the process ends, however it ends). Two nodes of one
// user whose instance locks differ can still share one temporary directory; the second is kept out
// with "another ostrel node is already using the work directory <root> (lock held on <lock>)".
// Other errors: ensure's text, or the system's.
Result<platform::InstanceLock> lock(const std::filesystem::path& root, uid_t owner = current_owner());

// For a start, before any work: removes what an earlier run of the node left in its work directory
// (its end cut short by a crash, a kill, or an upload that never finished): the generation files
// directly in the root (everything there but a directory and the lock) and every workspace in "tools" and "graphs"
// (those trees are moved aside at once and removed on the blocking pool). The other areas keep what
// they hold. Only a root `ensure` would accept as it stands (a directory of `owner`, no link) is
// touched; nothing is made. Call it only while holding `lock`. Blocking. A tree that stays (a mount
// inside it, no permission) is said once, naming it: a warning line on standard error, and the same
// text to `warn` (from the blocking pool); other errors are ignored.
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
