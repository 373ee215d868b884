// The run host: started by the node with its end of their link as descriptor 3 and the node's process
// id as its one argument.
#include <cstdlib>

#include "run_host/loop.hpp"

int main(int argc, char** argv) {
  const long node = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  return node_lib::platform::run_host::serve(3, static_cast<pid_t>(node));
}
