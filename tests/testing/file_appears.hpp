// Waiting, without blocking the executor, until a file that a child writes exists.
#pragma once

#include "support/executor.hpp"
#include "support/timer.hpp"

#include <chrono>
#include <filesystem>

namespace node_test {

// Ends when `path` exists, or after `limit` (a bounded wait: a test that never sees the file goes on
// and fails on its own checks).
node_lib::async::Awaitable<void> file_appears(std::filesystem::path path, std::chrono::milliseconds limit);

}  // namespace node_test
