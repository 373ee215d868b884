// When a process started, as a mark that tells it apart from any later process that gets the same id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace node_lib::platform {

// The start mark of the running process `pid` (the boot and the start time within it); nothing when
// no such process runs or the system cannot say.
std::optional<std::string> process_start_mark(pid_t pid);

}  // namespace node_lib::platform
