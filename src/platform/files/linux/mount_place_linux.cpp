// statx tells the mount's id (Linux 5.8 and later), so a bind mount of the tree's own file system is
// seen as well as another device.
#include "platform/files/mount_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace node_lib::platform {

std::optional<MountPlace> mount_place(int dir, const char* name) {
  struct statx info {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0) return std::nullopt;
  MountPlace place;
  place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  if ((info.stx_mask & STATX_MNT_ID) != 0) place.mount = info.stx_mnt_id;
  place.mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return place;
}

}  // namespace node_lib::platform
