// Atomic file replacement: readers see the old content or the new, never a half-written file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace node_lib::atomic_file {

// The temporary sibling used for `target`: its extension replaced by "tmp-<pid>-<nanoseconds>".
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Removes the temporary siblings of `target` left by processes that no longer run (a save killed
// between creating and renaming its temporary file); those of running processes, this one included,
// are saves still under way and stay. Blocking; failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& target);

// Removes every temporary sibling of `target`, also those of running processes. Blocking; failures
// are ignored.
void remove_temporaries(const std::filesystem::path& target);

// Creates the parent directory when missing, writes `bytes` to a temporary sibling created exclusively
// with mode 0600, syncs it, and renames it over `target`; `final_mode`, when given, is applied to the
// target afterwards. On any failure the temporary file is removed and the target is left as it was.
// Stale temporaries of `target` are removed as well. Blocking.
Status write(const std::filesystem::path& target, std::string_view bytes,
             std::optional<mode_t> final_mode = std::nullopt);

}  // namespace node_lib::atomic_file
