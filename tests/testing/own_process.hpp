// What a test sees of its own process (Linux /proc), and the end of checks that run in a process of
// their own (a death test's child, whose limits or user a test changes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// In a process of a test's own: as root, hands `dir` and all in it to uid 65534 and becomes that
// user. "" when the process now runs as a user who is not root, else what failed.
std::string become_a_user(const std::filesystem::path& dir);

// Runs `check` in a death test's child as a user who is not root, so that what a user's permissions
// refuse is also checked where the tests run as root (CI): as root the child becomes uid 65534,
// `dir` (the test's temporary directory, made again in the child) handed to it. Every failure in
// `check` fails the test. The child ends without its destructors, so it removes `dir` itself.
void check_as_a_user(const std::filesystem::path& dir, const std::function<void()>& check);

}  // namespace node_test
