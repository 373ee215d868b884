// release_free_memory on macOS: every malloc zone gives back what it can.
#include "platform/free_memory.hpp"

#include <malloc/malloc.h>

namespace node_lib::platform {

void release_free_memory() { (void)malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace node_lib::platform
