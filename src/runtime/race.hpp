// Racing a child's end against another wait (a cancel flag, say): the first to end decides, and the
// other is cancelled and has ended on return.
#pragma once

#include "platform/child_process.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <optional>

namespace node_lib::ostrel::detail {

// 0 when `a` ended first, 1 when `b` did; an exception of the winner is rethrown. Both run on the
// caller's executor.
async::Awaitable<std::size_t> first_of(async::Awaitable<void> a, async::Awaitable<void> b);

// The child's end with both pipes drained (`wait_with_output`), or nothing when `stop` completes
// first. `child` must outlive the call; it is left unwaited when `stop` wins.
async::Awaitable<std::optional<Result<child_process::Output>>> output_unless(child_process::Child* child,
                                                                            async::Awaitable<void> stop);

}  // namespace node_lib::ostrel::detail
