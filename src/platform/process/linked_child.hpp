// A child process tied to this one by one descriptor it inherits (the window process and its end of
// the window link): its start, the wait for its end and its reaping, and, in the child, its tie to
// the parent that started it. Everything else of the child runner (platform/process/child_process.hpp) is
// not needed here: such a child lives on the main loop of its parent, not on the node executor.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/fd.hpp"
#include "support/result.hpp"

namespace node_lib::platform {

// Two connected stream sockets, both close-on-exec: one end for this process, one for the child.
using SocketPair = std::pair<Fd, Fd>;
Result<SocketPair> socket_pair();

// Starts `program` with `arguments` after its name and this process's environment, `fd` as its
// descriptor `target` and no other descriptor of this process beyond the standard three (whatever a
// library left open without close-on-exec is closed in the child too), no signal blocked and the
// terminating ones at their defaults. `fd` stays open here. A failure is "<program>: <os error>";
// `os_error`, when given, receives its errno (0 on success).
Result<pid_t> start_linked_child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 int fd, int target, int* os_error = nullptr);

// A descriptor that becomes readable once the child `pid` has ended (the caller closes it); -1 when
// the system gives none, and the caller polls reap_if_ended instead.
int open_exit_descriptor(pid_t pid);

// Reaps the child `pid` when it has ended; nothing while it runs. A child that cannot be waited for
// (not ours, or reaped already) counts as ended.
std::optional<ExitStatus> reap_if_ended(pid_t pid);

// Waits until `deadline` for the child `pid` to end (on `exit_fd` when it is not -1) and reaps it;
// nothing when it still runs then.
std::optional<ExitStatus> reap_until(pid_t pid, int exit_fd, std::chrono::steady_clock::time_point deadline);

// In the child, first thing: from now on it ends when its parent ends, where the system can do that.
// False when its parent is no longer `parent`: the one that started it ended before the tie was made
// and nothing will end this process with it.
bool end_with_parent(pid_t parent);

namespace detail {

// For the systems' start_linked_child: posix_spawn with the descriptors as `actions` leave them, the
// signals as above, and `flags` besides.
Result<pid_t> spawn_linked(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const posix_spawn_file_actions_t& actions, short flags, int* os_error);

}  // namespace detail

}  // namespace node_lib::platform
