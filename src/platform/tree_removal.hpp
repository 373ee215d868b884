// Removing the node's work trees. A tree holds only the node's own files, but what a run left in it
// may not be: another file system mounted inside it (a tool that mounted its inputs), links to
// anything. So a removal never follows a link (it removes the link) and never goes into another file
// system mounted inside the tree: a mount point and everything under it are left in place, with one
// warning line on standard error naming it.
//
// `TreeRemoval` is a tree that goes when its work is done. Removing a large tree takes long, so it
// never runs on the node executor: `remove` does it on the blocking pool and waits, so that whoever
// reports the work's end does so once the tree is gone. A tree dropped without `remove` (its
// coroutine destroyed) is handed to the pool all the same, without waiting. Either way the tree is
// first moved aside, at once, by a rename to a fresh name beside it: new work under the same name (a
// re-sent request id) starts in a directory of its own while the old tree is still being removed. A
// tree that is itself a mount point cannot be moved (EBUSY) and is left where it stands, with the
// warning. Every error is ignored, also a directory that was never made.
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <utility>

namespace node_lib::platform {

// Blocking. Removes `path` (a file or a link alone, or a directory with everything below it that lies
// on its own mount), walking one directory at a time. A path that is not there is no error. Fails,
// once everything else has been removed, with "another file system is mounted at <mount point>" for
// the first mount point left (the tree itself, when it is one), or with the first failed removal.
Status remove_tree(const std::filesystem::path& path);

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
  async::Awaitable<void> remove();

 private:
  std::optional<std::filesystem::path> path_;
};

// For a start: every entry of `dir` is a tree whose work is gone (one moved aside whose removal a
// crash, a kill or the end's grace cut off, or a workspace a killed run never moved), so each is moved
// aside at once and all of them are then removed on the blocking pool, without waiting. Call it only
// while no work can use `dir` (at the start, under the work directory's lock). Every error is
// ignored, also a directory that does not exist.
void sweep_leftover_trees(const std::filesystem::path& dir);

}  // namespace node_lib::platform
