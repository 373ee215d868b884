// Waiting for several waits at once: all of them run together on the caller's executor, and the call
// ends when the last has ended. Cancelling the call cancels every one still running, and they have
// ended when it returns.
#pragma once

#include "support/executor.hpp"

#include <vector>

namespace node_lib::async {

// Runs every element of `ops` at the same time and ends when all have ended; the first exception
// (in list order) is rethrown after that. An empty list ends at once.
Awaitable<void> all_of(std::vector<Awaitable<void>> ops);

}  // namespace node_lib::async
