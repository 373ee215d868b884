#include "platform/process/spawn_attributes.hpp"

namespace node_lib::platform {

// The system closes every descriptor not named at the exec when asked by a flag: name those below
// `first`.
int close_from(posix_spawn_file_actions_t* actions, short* flags, int first) {
  int error = 0;
  for (int fd = 0; fd < first && error == 0; ++fd) error = posix_spawn_file_actions_addinherit_np(actions, fd);
  if (error == 0) *flags = static_cast<short>(*flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  return error;
}

}  // namespace node_lib::platform
