/*
 * Renames only when lstat finds no entry at the target, so even a dangling link there counts as
 * taken.
 */
#include "platform/files/exclusive_rename.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

namespace node_lib::platform {

int rename_if_free(const char* from, const char* to) {
  struct stat taken {};
  if (::lstat(to, &taken) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from, to) == 0 ? 0 : errno;
}

}  // namespace node_lib::platform
