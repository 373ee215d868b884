// The child's side of a linked child's tie to its parent: the death signal is set, and a parent that
// ended before the tie was made is noticed (real processes: a child of this test, and a grandchild
// whose parent ends first).
#include "platform/process/linked_child.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace node_lib::platform {
namespace {

using namespace std::chrono_literals;

// Exit codes of the forked children: what they found.
constexpr int kTied = 10;
constexpr int kNotTied = 11;
constexpr int kNoSignal = 12;

int wait_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LinkedChild, AChildWhoseParentIsTheOneNamedIsTiedToIt) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!end_with_parent(parent)) ::_exit(kNotTied);
    int signal = 0;
    ::prctl(PR_GET_PDEATHSIG, &signal);
    ::_exit(signal == SIGKILL ? kTied : kNoSignal);
  }
  EXPECT_EQ(wait_status(child), kTied);
}

TEST(LinkedChild, AChildWhoseParentEndedBeforeTheTieIsToldSo) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t self = ::getpid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 1);
    // The parent that started it is gone before it ties itself to it.
    for (int i = 0; i < 2000 && ::getppid() == self; ++i) ::usleep(5'000);
    const char found = end_with_parent(self) ? 't' : 'n';
    (void)::write(result[1], &found, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  EXPECT_EQ(wait_status(middle), 0);
  pollfd p{.fd = result[0], .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 15'000), 1) << "the grandchild did not answer";
  char found = 0;
  ASSERT_EQ(::read(result[0], &found, 1), 1);
  ::close(result[0]);
  EXPECT_EQ(found, 'n');
}

}  // namespace
}  // namespace node_lib::platform
