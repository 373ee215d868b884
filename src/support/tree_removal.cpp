#include "support/tree_removal.hpp"

#include "support/blocking_pool.hpp"

#include <system_error>
#include <utility>

namespace node_lib::async {

namespace {

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

TreeRemoval::~TreeRemoval() {
  if (!path_) return;
  detail::post_to_pool([path = std::move(*path_)] { remove_tree(path); });
}

Awaitable<void> TreeRemoval::remove() {
  if (!path_) co_return;
  auto work = [path = std::move(*path_)] { remove_tree(path); };
  path_.reset();
  co_await run_blocking(std::move(work));
}

}  // namespace node_lib::async
