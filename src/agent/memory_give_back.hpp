// The memory a large relay message leaves, or a crowd of requests that were alive at once (a flood
// of queued jobs): once they have been handled, the allocator's free pages go back to the system, or
// the node would keep that peak resident while it idles. Small messages and a few requests leave the
// allocator alone, since giving back costs a walk of the heap.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "support/executor.hpp"

namespace node_lib::agent {

inline constexpr std::size_t kLargeMessageBytes = std::size_t{1} << 20;
// Requests alive at once that hold about as much as one large message (a queued one holds a few KiB).
inline constexpr std::size_t kManyRequests = 100;

constexpr bool is_large_message(std::size_t bytes) { return bytes >= kLargeMessageBytes; }

// Hands `release` to the blocking pool and returns without waiting for it: the pool may be busy
// for long (hashing a bundle, sweeping a tree) and nothing waits behind a give-back. While one is
// queued and not yet begun, another is not queued: the one waiting frees what both would.
void give_back_soon(std::function<void()> release);

// The requests of one session that are alive at once, and the most of them since the last
// give-back. Used on the session's executor only.
struct RequestCrowd {
  std::size_t alive = 0;
  std::size_t most = 0;
};

// Runs `task`; once it has ended, and so freed what it held of a message of `bytes`, hands `release`
// to give_back_soon when that message was large, or when it was the last of a crowd of at least
// kManyRequests counted in `crowd` (when given), however it ended.
async::Awaitable<void> then_give_back(async::Awaitable<void> task, std::size_t bytes, std::function<void()> release,
                                      std::shared_ptr<RequestCrowd> crowd = nullptr);

}  // namespace node_lib::agent
