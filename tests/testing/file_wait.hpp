// Waiting for a file that a child process writes, from inside a coroutine test, without blocking the
// executor the child's owner runs on.
#pragma once

#include "support/executor.hpp"

#include <chrono>
#include <filesystem>
#include <functional>

namespace node_test {

// Polls every 10 ms; false when the file has not appeared in `limit`.
node_lib::async::Awaitable<bool> file_appears(std::filesystem::path p, std::chrono::milliseconds limit);

// Ends once `p` exists; polls every few milliseconds. Bounded by the caller (run_async's deadline).
node_lib::async::Awaitable<void> until_file_exists(std::filesystem::path p);

// Ends `settle` after `p` exists: a cut that follows a child's start rather than a fixed time, which a
// loaded machine can overrun before the child has even started.
node_lib::async::Awaitable<void> after_file_exists(std::filesystem::path p, std::chrono::milliseconds settle);

// Polls `done` every 10 ms until it holds; false when it has not in `limit`.
node_lib::async::Awaitable<bool> holds_within(std::function<bool()> done, std::chrono::milliseconds limit);

}  // namespace node_test
