// What every child of ours starts with, for the node's own starts and the run host's alike. Header
// only, beside one small file per system, so the run host builds it without the node's library.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace node_lib::platform {

// `attributes` (initialised) set for a child with an empty signal mask and every signal at its default
// disposition (its parent may ignore or handle some: the node SIGPIPE, the run host each one that
// would end it), with the caller's own `flags` (a process group, say) added. 0, or the system's error
// number.
inline int set_child_defaults(posix_spawnattr_t* attributes, short flags) {
  sigset_t none;
  sigemptyset(&none);
  int error = posix_spawnattr_setsigmask(attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes, &defaults);
  if (error == 0) {
    error = posix_spawnattr_setflags(attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  }
  return error;
}

// Adds to `actions` that every descriptor from `first` up is closed at the exec (where the system
// does that with an attribute instead, it adds that to `flags`, which the caller then passes to
// set_child_defaults). 0, or the system's error number.
int close_from(posix_spawn_file_actions_t* actions, short* flags, int first);

}  // namespace node_lib::platform
