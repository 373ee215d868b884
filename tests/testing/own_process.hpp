// What a test sees of its own process (Linux /proc), and the end of checks that run in a process of
// their own (a death test's child, whose limits or user a test changes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace node_test {

// A size line ("VmRSS", "VmHWM") of /proc/self/status, in bytes; 0 when there is none.
std::uint64_t status_bytes(std::string_view key);

// How many descriptors the process holds open; -1 when it cannot tell.
int open_descriptors();

// Ends the process, without its exit handlers, after writing `problems` to standard error: exit
// status 0 when there are none, else 1.
[[noreturn]] void exit_with_problems(const std::string& problems);

}  // namespace node_test
