// Reading a process's /proc files while the process ends: an answer of "nothing", never an exception.
#include "platform/linux/proc_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process/process_start.hpp"
#include "support/whole_file.hpp"

namespace node_lib::platform {
namespace {

pid_t start_pausing_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// The case a busy machine meets: the file opened while the process runs, read once it is gone.
TEST(ProcFile, AProcessThatEndsBetweenTheOpenAndTheReadReadsAsNothing) {
  const pid_t pid = start_pausing_child();
  ASSERT_GT(pid, 0);
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  EXPECT_TRUE(read_proc_file(path).has_value());
  EXPECT_TRUE(process_start_mark(pid).has_value());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const Result<std::string> read = read_to_end(fd);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "No such process");
  ::close(fd);
  EXPECT_EQ(read_proc_file(path), std::nullopt);
  EXPECT_EQ(process_start_mark(pid), std::nullopt);
}

}  // namespace
}  // namespace node_lib::platform
