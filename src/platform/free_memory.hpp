// Handing the allocator's free pages back to the system. The allocator keeps freed blocks for reuse,
// so without this the peak of one large message would stay resident for good.
#pragma once

namespace node_lib::platform {

// Blocks while the allocator walks its free lists (milliseconds for a heap of a few hundred MiB):
// call it off the node executor.
void release_free_memory();

}  // namespace node_lib::platform
