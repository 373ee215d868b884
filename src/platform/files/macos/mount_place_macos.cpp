// macOS has no bind mounts: every mount inside a tree is another device.
#include "platform/files/mount_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace node_lib::platform {

std::optional<MountPlace> mount_place(int dir, const char* name) {
  struct stat info {};
  const int result = name[0] == '\0' ? ::fstat(dir, &info) : ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW);
  if (result != 0) return std::nullopt;
  MountPlace place;
  place.device = info.st_dev;
  return place;
}

}  // namespace node_lib::platform
