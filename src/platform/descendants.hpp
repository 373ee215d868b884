// The program's last word to what it started: a child that stays in the program's process group can
// leave children of its own, which no record names and no group signal reaches. At the end they are
// made the program's own children and ended with the rest.
#pragma once

#include <chrono>
#include <cstddef>

namespace node_lib::platform {

// From now on a process whose parent ends while it runs becomes a child of this process (where the
// system can do that). Called once the program has begun to end.
void adopt_orphans();

// Kills every child this process still has, again and again while killed ones hand their own children
// over, until none is left running or `limit` has passed. Blocking. Returns how many it killed.
std::size_t end_children(std::chrono::milliseconds limit);

}  // namespace node_lib::platform
