// Work handed to the blocking pool for good, by code that cannot wait for it (a destructor).
#pragma once

#include <functional>

namespace node_lib::async::detail {

// Posts `job` to the blocking pool: nothing waits for it or hears of its end, so it must own what
// it touches.
void post_to_pool(std::function<void()> job);

}  // namespace node_lib::async::detail
