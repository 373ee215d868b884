// What the allocator keeps of freed memory. It keeps freed blocks for reuse, and glibc's raises its
// threshold for a mapping of their own after the first large block is freed, so without these the
// peak of one large message would stay resident for good.
#pragma once

#include <cstddef>

namespace node_lib::platform {

// Blocks of at least this size get a mapping of their own, which goes back to the system when freed.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;

// From now on every block of kOwnMappingBytes or more is mapped on its own, whatever was freed
// before. Call once at the program's start, before its threads.
void map_large_blocks_apart();

// Hands the allocator's free pages back to the system. Blocks while the allocator walks its free
// lists (milliseconds for a heap of a few hundred MiB): call it off the node executor.
void release_free_memory();

}  // namespace node_lib::platform
