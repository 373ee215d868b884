// A rename that never replaces: setting a file aside under a new name must not destroy whatever
// already has that name (a plain rename would, silently).
#pragma once

namespace node_lib::platform {

// Renames the entry `from` (a file, a directory, a link itself: nothing is followed) to `to` unless
// an entry named `to` exists; then fails with EEXIST. 0, or the error number. Where the file system
// cannot rename exclusively, `to` is checked first and then renamed, which only a name made in
// between could defeat.
int rename_exclusive(const char* from, const char* to);

// The fallback: `to` checked, then a plain rename. For the implementations of rename_exclusive.
int rename_if_free(const char* from, const char* to);

}  // namespace node_lib::platform
