// The desktop program: builds the shell, starts the node with the saved settings and runs the
// toolkit's event loop until the window closes. Fatal start-up failures end the process with 101.
#pragma once

namespace node_lib {

void run();

}  // namespace node_lib
