// Removing the node's work trees. A tree holds only the node's own files, but what a run left in it
// may not be: another file system mounted inside it (a tool that mounted its inputs), links to
// anything. So a removal never follows a link (it removes the link) and never goes into another file
// system mounted inside the tree: a mount point and everything under it are left in place. Nor does
// it resolve a whole path below the tree (a run may have nested it deeper than any path the system
// resolves, or replaced a component by a link): it goes one directory at a time from the one above,
// with a fixed number of descriptors and memory that grows by one name a level. A directory moved out
// of the tree while the walk is inside it (a person or a backup tool rescuing it) would be emptied
// where it now lies: every hundred removals the walk first checks that it still hangs below the root,
// and stops when it does not.
//
// `TreeRemoval` is a tree that goes when its work is done. Removing a large tree takes long, so it
// never runs on the node executor: `remove` does it on the blocking pool and waits, so that whoever
// reports the work's end does so once the tree is gone. A tree dropped without `remove` (its
// coroutine destroyed) is handed to the pool all the same, without waiting. Either way the tree is
// first moved aside, at once, by a rename to a fresh name beside it: new work under the same name (a
// re-sent request id) starts in a directory of its own while the old tree is still being removed. A
// tree that is itself a mount point cannot be moved (EBUSY) and is left where it stands. A tree that
// stays, whole or in part, is reported once, naming it: `remove_tree` returns the failure, and a
// removal of its own gives it to whoever asked for it, or says it on standard error.
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace node_lib::platform {

// Blocking. Removes `path` (a file or a link alone, or a directory with everything below it that lies
// on its own mount), walking one directory at a time with at most 16 of them open; a read-only
// directory of the user's own is made writable first. A path that is not there is no error. Fails,
// once everything else has been removed, with "another file system is mounted at <mount point>" for
// the first mount point left (the tree itself, when it is one), or with the first failed removal
// ("cannot remove <path>: <reason>"; "it was moved during the removal" for a directory moved out of
// the tree, which the walk then leaves with at most a hundred entries gone). Says nothing itself.
Status remove_tree(const std::filesystem::path& path);

namespace detail {
// The tests' way to change a tree at a known point of its removal: called once the look that starts a
// batch of removals has found the walk still inside the tree, with the directory the batch starts in
// (its path in the tree, as the walk came down).
using BeforeBatch = std::function<void(const std::filesystem::path& level)>;
Status remove_tree(const std::filesystem::path& path, const BeforeBatch& before_batch);
}  // namespace detail

// How a removal that runs on its own reports a tree that stays: "cannot remove all of <tree>: <why>",
// the tree under the name it was moved aside to. Called on the blocking pool, or at once for a tree
// that cannot be moved; once a tree.
using TreeLeft = std::function<void(const Error&)>;

// Blocking. `remove_tree` for an owner that has no log to give a failure to: a tree that stays is
// said in one warning line on standard error.
void remove_tree_or_warn(const std::filesystem::path& path);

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
  // nothing. What stays is said on standard error, as `remove_tree_or_warn` says it.
  async::Awaitable<void> remove();

 private:
  std::optional<std::filesystem::path> path_;
};

// For a start: every entry of `dir` is a tree whose work is gone (one moved aside whose removal a
// crash, a kill or the end's grace cut off, or a workspace a killed run never moved), so each is moved
// aside at once and all of them are then removed on the blocking pool, without waiting. Call it only
// while no work can use `dir` (at the start, under the work directory's lock). Each tree that stays
// goes to `report` (none: standard error); a directory that does not exist is no error.
void sweep_leftover_trees(const std::filesystem::path& dir, TreeLeft report);

}  // namespace node_lib::platform
