// Exclusive rename on Linux: renameat2 with RENAME_NOREPLACE (glibc 2.28), which some file systems
// (older NFS, some FUSE ones) refuse with EINVAL.
#include "platform/files/exclusive_rename.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace node_lib::platform {

int rename_exclusive(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS ? rename_if_free(from, to) : errno;
}

}  // namespace node_lib::platform
