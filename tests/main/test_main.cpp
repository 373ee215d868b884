// The main of the test programs: as the node program does, SIGPIPE is ignored from the start, so a
// test's peer that goes mid-send fails the send instead of ending the whole test program, and
// children are started by the run host built with the tests.
#include <gmock/gmock.h>

#include "platform/process/broken_pipes.hpp"
#include "platform/host/run_host.hpp"

int main(int argc, char** argv) {
  node_lib::platform::ignore_broken_pipes();
  node_lib::platform::run_host::use_program(NODE_RUN_HOST);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
