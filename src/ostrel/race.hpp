// Racing two waits: the first to end decides, the other is cancelled and has ended on return.
#pragma once

#include "support/executor.hpp"

#include <cstddef>

namespace node_lib::ostrel::detail {

// 0 when `a` ended first, 1 when `b` did; an exception of the winner is rethrown. Both run on the
// caller's executor.
async::Awaitable<std::size_t> first_of(async::Awaitable<void> a, async::Awaitable<void> b);

}  // namespace node_lib::ostrel::detail
