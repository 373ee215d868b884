// The desktop program's node process: builds the shell, starts the node with the saved settings and
// runs GLib's main loop until the program ends (a quit, a terminating signal, or a close while the
// node is stopped). Fatal start-up failures end the process with 101.
#pragma once

namespace node_lib {

void run();

}  // namespace node_lib
