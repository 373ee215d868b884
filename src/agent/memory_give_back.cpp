#include "agent/memory_give_back.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "support/blocking_pool.hpp"

namespace node_lib::agent {

namespace {

// Process-wide, as the allocator is: true from a give-back's posting until it begins.
std::atomic<bool> give_back_queued{false};

// A request's place in its crowd, from its start to its end (also an abort's unwinding).
class InCrowd {
 public:
  InCrowd(std::shared_ptr<RequestCrowd> crowd, const std::function<void()>& release)
      : crowd_(std::move(crowd)), release_(release) {
    if (!crowd_) return;
    ++crowd_->alive;
    crowd_->most = std::max(crowd_->most, crowd_->alive);
  }
  InCrowd(const InCrowd&) = delete;
  InCrowd& operator=(const InCrowd&) = delete;
  ~InCrowd() {
    if (!crowd_ || --crowd_->alive != 0 || crowd_->most < kManyRequests) return;
    crowd_->most = 0;
    give_back_soon(release_);
  }

 private:
  std::shared_ptr<RequestCrowd> crowd_;
  const std::function<void()>& release_;
};

}  // namespace

void give_back_soon(std::function<void()> release) {
  if (!release || give_back_queued.exchange(true)) return;
  async::detail::post_to_pool([release = std::move(release)] {
    // Cleared before the walk: what is freed while it runs gets a give-back of its own.
    give_back_queued = false;
    release();
  });
}

async::Awaitable<void> then_give_back(async::Awaitable<void> task, std::size_t bytes, std::function<void()> release,
                                      std::shared_ptr<RequestCrowd> crowd) {
  const InCrowd counted(std::move(crowd), release);
  co_await std::move(task);
  if (is_large_message(bytes)) give_back_soon(release);
}

}  // namespace node_lib::agent
