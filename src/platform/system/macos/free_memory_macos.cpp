// The allocator's settings on macOS: large blocks already live in regions of their own, and every
// malloc zone gives back what it can on request.
#include "platform/system/free_memory.hpp"

#include <malloc/malloc.h>

namespace node_lib::platform {

void map_large_blocks_apart() {}

void release_free_memory() { (void)malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace node_lib::platform
