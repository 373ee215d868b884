// The run host's side: the loop of the small program the node starts once (app/run_host_main.cpp).
// It starts every run the node asks for, signals them on the node's word, reports each one's end,
// reaps whatever ends below it (its own starts by id, the orphans handed to it from its list of
// children) and, when the node says so or its end of the link closes (the node died), ends
// everything below it and exits. No toolkit, no threads.
#pragma once

#include <sys/types.h>

namespace node_lib::platform::run_host {

// Serves the node `node` (this process's parent; 0: not looked at) on `socket` until the node's end
// or its death; the process's exit code.
int serve(int socket, pid_t node);

}  // namespace node_lib::platform::run_host
