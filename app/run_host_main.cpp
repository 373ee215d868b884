// The run host: started by the node with its end of their link as descriptor 3.
#include "platform/run_host_loop.hpp"

int main() { return node_lib::platform::run_host::serve(3); }
