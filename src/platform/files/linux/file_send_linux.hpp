// The facts the cached-range check asks the system for, apart from the verdict it draws from them,
// so the verdict can be shown for every kind of file system.
#pragma once

#include <cstdint>
#include <optional>

namespace node_lib::platform {

struct CachedRangeFacts {
  // How many pages of the range the page cache holds (cachestat), or nothing when it cannot tell.
  std::optional<std::uint64_t> (*cached_pages)(int file, std::uint64_t first_page_offset,
                                               std::uint64_t pages_length);
  // Reads the byte at `at` without waiting for the disk: 1 when it came, else the error number.
  int (*read_without_waiting)(int file, std::uint64_t at);
  // True when the file lives in memory only (tmpfs, ramfs), where every cached page is filled.
  bool (*in_memory_file_system)(int file);
};

// What file_range_cached asks.
const CachedRangeFacts& system_cached_range_facts();

bool file_range_cached(int file, std::uint64_t offset, std::uint64_t length, const CachedRangeFacts& facts);

}  // namespace node_lib::platform
