// Reads of a process's files under /proc. A process that ends between the open and the read turns
// the read into an error (ESRCH), which the standard streams raise as an exception: here it is
// "nothing", since a process that is gone is an ordinary answer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::platform {

// The whole file, or nothing if it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path);

// One process as its /proc/<pid>/stat tells it.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'Z' or 'X' once it has ended
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process in the /proc tree at `proc` now; one that goes while it is read is left out.
std::vector<ProcStat> proc_stats(const std::filesystem::path& proc = "/proc");

// Process `pid` in the /proc tree at `proc`; nothing once it has gone.
std::optional<ProcStat> proc_stat(const std::filesystem::path& proc, pid_t pid);

}  // namespace node_lib::platform
