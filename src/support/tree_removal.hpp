// A directory tree that goes when its work is done. Removing a large tree takes long, so it never
// runs on the node executor: `remove` does it on the blocking pool and waits, so that whoever reports
// the work's end does so once the tree is gone. A tree dropped without `remove` (its coroutine
// destroyed) is handed to the pool all the same, without waiting. Either way the tree is first moved
// aside, at once, by a rename to a fresh name beside it: new work under the same name (a re-sent
// request id) starts in a directory of its own while the old tree is still being removed. Every
// error is ignored, also a directory that was never made.
#pragma once

#include "support/executor.hpp"

#include <filesystem>
#include <optional>
#include <utility>

namespace node_lib::async {

class TreeRemoval {
 public:
  // None: nothing to remove.
  explicit TreeRemoval(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  TreeRemoval(const TreeRemoval&) = delete;
  TreeRemoval& operator=(const TreeRemoval&) = delete;
  ~TreeRemoval();

  // The tree's root; only for a removal that holds one.
  const std::filesystem::path& path() const { return *path_; }
  // Moves the tree aside, then removes it on the blocking pool; later calls (and the destructor) do
  // nothing.
  Awaitable<void> remove();

 private:
  std::optional<std::filesystem::path> path_;
};

// For a start: every entry of `dir` is a tree whose work is gone (one moved aside whose removal a
// crash, a kill or the end's grace cut off, or a workspace a killed run never moved), so each is moved
// aside at once and all of them are then removed on the blocking pool, without waiting. Call it only
// while no work can use `dir` (at the start, under the instance lock). Every error is ignored, also a
// directory that does not exist.
void sweep_leftover_trees(const std::filesystem::path& dir);

}  // namespace node_lib::async
