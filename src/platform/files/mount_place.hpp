// Which file system and which mount a directory entry lies on, so that a walk over a tree can tell
// when an entry would take it into another file system mounted inside the tree; a bind mount of the
// same file system too, where the system tells mounts apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace node_lib::platform {

struct MountPlace {
  dev_t device = 0;
  std::uint64_t mount = 0;  // the mount's id; 0 where the system does not tell
  bool mount_root = false;  // the entry is the root of a mount (known only where the system tells)
};

// The entry `name` in the directory `dir` itself, never what a link points to and never mounting
// what an automounter would; an empty name is `dir` itself. Nothing (errno set) on failure.
std::optional<MountPlace> mount_place(int dir, const char* name);

// Whether `entry` lies on the same mount as `tree`: the same device and, where both ids are known, the
// same mount, and not the root of a mount of its own.
inline bool same_mount(const MountPlace& tree, const MountPlace& entry) {
  if (entry.mount_root || entry.device != tree.device) return false;
  return tree.mount == 0 || entry.mount == 0 || tree.mount == entry.mount;
}

}  // namespace node_lib::platform
