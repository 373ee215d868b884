// The memory a large relay message leaves: once it has been handled, the allocator's free pages go
// back to the system, or the node would keep that peak resident while it idles. Small messages
// leave the allocator alone, since giving back costs a walk of the heap.
#pragma once

#include <cstddef>
#include <functional>

#include "support/executor.hpp"

namespace node_lib::agent {

inline constexpr std::size_t kLargeMessageBytes = std::size_t{1} << 20;

constexpr bool is_large_message(std::size_t bytes) { return bytes >= kLargeMessageBytes; }

// Runs `task`; once it has ended, and so freed what it held of a message of `bytes`, calls `release`
// on the blocking pool when that message was large.
async::Awaitable<void> then_give_back(async::Awaitable<void> task, std::size_t bytes, std::function<void()> release);

}  // namespace node_lib::agent
