// Reads of a process's files under /proc. A process that ends between the open and the read turns
// the read into an error (ESRCH), which the standard streams raise as an exception: these report it
// as "nothing" instead, since a process that is gone is an ordinary answer here.
#pragma once

#include <optional>
#include <string>

namespace node_lib::platform {

// The whole file, or nothing if it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path);

// What an open descriptor reads to its end (the descriptor stays open), or nothing on a read error.
std::optional<std::string> read_to_end(int fd);

}  // namespace node_lib::platform
