/*
 * Hands the process to the node's `run` and exits with 0 once that returns.
 */
#include "shell/run.hpp"

int main() {
  node_lib::run();
  return 0;
}
