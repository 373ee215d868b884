// Reads of a process's files under /proc. A process that ends between the open and the read turns
// the read into an error (ESRCH), which the standard streams raise as an exception: here it is
// "nothing", since a process that is gone is an ordinary answer.
#pragma once

#include <optional>
#include <string>

namespace node_lib::platform {

// The whole file, or nothing if it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path);

}  // namespace node_lib::platform
