// Waiting for a file that a child process writes, from inside a coroutine test.
#pragma once

#include "support/executor.hpp"

#include <chrono>
#include <filesystem>

namespace node_test {

// Polls every 10 ms without blocking the executor; false when the file has not appeared in `limit`.
node_lib::async::Awaitable<bool> file_appears(std::filesystem::path p, std::chrono::milliseconds limit);

}  // namespace node_test
