#include "platform/process/spawn_attributes.hpp"

namespace node_lib::platform {

// glibc's own action (2.34 and later).
int close_from(posix_spawn_file_actions_t* actions, short*, int first) {
  return posix_spawn_file_actions_addclosefrom_np(actions, first);
}

}  // namespace node_lib::platform
