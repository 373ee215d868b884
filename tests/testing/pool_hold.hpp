// Every thread of the blocking pool held, and more work queued behind them, until released (or a
// failing test's bound passes): what the node hands the pool meanwhile waits.
#pragma once

#include <future>

namespace node_test {

class BlockingPoolHold {
 public:
  BlockingPoolHold() = default;
  BlockingPoolHold(const BlockingPoolHold&) = delete;
  BlockingPoolHold& operator=(const BlockingPoolHold&) = delete;
  ~BlockingPoolHold() { release(); }

  void occupy();
  void release();

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_now_ = false;
};

}  // namespace node_test
