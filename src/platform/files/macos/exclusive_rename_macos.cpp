// Exclusive rename on macOS: renamex_np with RENAME_EXCL, which some file systems refuse with
// ENOTSUP.
#include "platform/files/exclusive_rename.hpp"

#include <stdio.h>

#include <cerrno>

namespace node_lib::platform {

int rename_exclusive(const char* from, const char* to) {
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  return errno == ENOTSUP || errno == EINVAL ? rename_if_free(from, to) : errno;
}

}  // namespace node_lib::platform
