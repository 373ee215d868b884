#include "support/tree_removal.hpp"

#include "support/blocking_pool.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace node_lib::async {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAsidePrefix = ".removing-";

std::atomic<std::uint64_t> next_aside{0};

// Renames the tree to a fresh hidden sibling, which takes no longer than one system call whatever its
// size. The name to remove: the new one, none when nothing is there, or the tree's own name when it
// cannot be moved (it is then removed where it is).
std::optional<fs::path> move_aside(const fs::path& path) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string stem = std::string(kAsidePrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-";
  for (int attempt = 0; attempt < 4; ++attempt) {
    const fs::path aside = path.parent_path() / (stem + std::to_string(next_aside++));
    if (std::rename(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == ENOENT) return std::nullopt;
    // Only a name that is taken (by a non-empty directory) is worth another try.
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  return path;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

void sweep_leftover_trees(const fs::path& dir) {
  // Listed whole before anything is renamed: a name given during the walk could come up in it again.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::vector<fs::path> aside;
  for (const fs::path& entry : entries) {
    if (entry.filename().native().starts_with(kAsidePrefix)) {
      aside.push_back(entry);
    } else if (std::optional<fs::path> moved = move_aside(entry)) {
      aside.push_back(std::move(*moved));
    }
  }
  if (aside.empty()) return;
  detail::post_to_pool([trees = std::move(aside)] {
    for (const fs::path& tree : trees) remove_tree(tree);
  });
}

TreeRemoval::~TreeRemoval() {
  if (!path_) return;
  std::optional<fs::path> aside = move_aside(*path_);
  if (!aside) return;
  detail::post_to_pool([path = std::move(*aside)] { remove_tree(path); });
}

Awaitable<void> TreeRemoval::remove() {
  if (!path_) co_return;
  std::optional<fs::path> aside = move_aside(*path_);
  path_.reset();
  if (!aside) co_return;
  auto work = [path = std::move(*aside)] { remove_tree(path); };
  co_await run_blocking(std::move(work));
}

}  // namespace node_lib::async
