// release_free_memory on Linux: glibc trims every arena, also free pages amid used ones.
#include "platform/free_memory.hpp"

#include <malloc.h>

namespace node_lib::platform {

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace node_lib::platform
