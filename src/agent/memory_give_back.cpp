#include "agent/memory_give_back.hpp"

#include <utility>

namespace node_lib::agent {

async::Awaitable<void> then_give_back(async::Awaitable<void> task, std::size_t bytes, std::function<void()> release) {
  co_await std::move(task);
  if (!is_large_message(bytes) || !release) co_return;
  auto releasing = async::run_blocking(std::move(release));
  co_await std::move(releasing);
}

}  // namespace node_lib::agent
