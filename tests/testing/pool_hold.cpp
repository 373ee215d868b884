/*
 * Parks tasks in the blocking pool on one shared future until release() or 20 seconds.
 */
#include "testing/pool_hold.hpp"

#include <chrono>
#include <thread>

#include "support/blocking_pool.hpp"

namespace node_test {

void BlockingPoolHold::occupy() {
  // Copied into each task, so a task may outlive this object.
  const std::shared_future<void> released = released_;
  for (unsigned i = 0; i < std::thread::hardware_concurrency() + 2; ++i) {
    node_lib::async::detail::post_to_pool([released] { (void)released.wait_for(std::chrono::seconds(20)); });
  }
}

void BlockingPoolHold::release() {
  // A second set_value would throw, and the destructor calls this after an explicit release too.
  if (!released_now_) release_.set_value();
  released_now_ = true;
}

}  // namespace node_test
