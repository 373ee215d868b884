// When a process started, as a mark that tells it apart from any later process that gets the same id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace node_lib::platform {

// The start mark of the running process `pid` (the boot and the start time within it); nothing when
// no such process runs or the system cannot say.
std::optional<std::string> process_start_mark(pid_t pid);

// The state letter of process `pid` as the system shows it ('T' stopped, 'Z' ended); nothing once it
// has gone.
std::optional<char> process_state(pid_t pid);

// The running (not ended) members of process group `group`.
std::vector<pid_t> process_group_members(pid_t group);

}  // namespace node_lib::platform
