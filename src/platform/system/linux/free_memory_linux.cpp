// The allocator's settings on Linux (glibc): a fixed mapping threshold instead of the one it raises
// after each large free, and malloc_trim, which gives back free pages of every arena.
#include "platform/system/free_memory.hpp"

#include <malloc.h>

namespace node_lib::platform {

void map_large_blocks_apart() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)); }

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace node_lib::platform
