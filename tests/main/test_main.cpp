// The main of the test programs: as the node program does, SIGPIPE is ignored from the start, so a
// test's peer that goes mid-send fails the send instead of ending the whole test program.
#include <gmock/gmock.h>

#include "platform/broken_pipes.hpp"

int main(int argc, char** argv) {
  node_lib::platform::ignore_broken_pipes();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
