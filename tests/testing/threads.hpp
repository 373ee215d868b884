// What the process's threads are called (Linux /proc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace node_test {

// Threads of this process whose name is `name` (as the kernel keeps it: at most 15 bytes).
std::size_t count_threads_named(std::string_view name);
// Waits (up to 5 s) until no thread is named `name`: a joined thread can stay listed for a moment
// after the join returned, while the kernel finishes its exit. True when none is left.
bool no_thread_named(std::string_view name);
// The calling thread's name.
std::string current_thread_name();

}  // namespace node_test
