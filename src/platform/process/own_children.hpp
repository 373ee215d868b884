// The run host's hold on what its children leave: the subreaper role where the system has one, and
// the list of its children (its own starts and the orphans handed to it).
#pragma once

#include <sys/types.h>

#include <vector>

namespace node_lib::platform {

// From now on an orphan below this process becomes its child; false where the system cannot.
bool become_subreaper();

// `signal` is sent to this process when the thread that started it ends (the system's parent-death
// signal); false where the system has none.
bool signal_at_parents_death(int signal);

// The children of this single-threaded process now, ended ones included.
std::vector<pid_t> own_children();
// The same of another single-threaded process (the node's of its run host).
std::vector<pid_t> children_of(pid_t pid);

}  // namespace node_lib::platform
