// A linked child on Linux: posix_spawn placing the descriptor and closing the rest (closefrom), a
// pidfd for its end, and the parent-death signal.
#include "platform/process/linked_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>

#include "platform/fd.hpp"
#include "platform/process/spawn_attributes.hpp"

namespace node_lib::platform {

Result<SocketPair> socket_pair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Error(os_error_text(errno));
  return SocketPair(Fd(pair[0]), Fd(pair[1]));
}

Result<pid_t> start_linked_child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 int fd, int target, int* os_error) {
  // dup2 onto its own number would leave the close-on-exec flag set.
  Fd moved;
  if (fd == target) {
    moved.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, target + 1);
    if (moved.fd < 0) {
      if (os_error) *os_error = errno;
      return Error("the descriptor could not be passed on: " + os_error_text(errno));
    }
    fd = moved.fd;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  short flags = 0;
  int error = posix_spawn_file_actions_adddup2(&actions, fd, target);
  if (error == 0) error = close_from(&actions, &flags, target + 1);
  if (os_error) *os_error = error;
  Result<pid_t> pid = error == 0 ? detail::spawn_linked(program, arguments, actions, flags, os_error)
                                 : Result<pid_t>(Error(program.string() + ": " + os_error_text(error)));
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int open_exit_descriptor(pid_t pid) { return ::pidfd_open(pid, 0); }

std::optional<ExitStatus> reap_if_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return ExitStatus{.exited = false, .code = 0, .signal = 0, .core_dumped = false};
  }
  if (info.si_pid != pid) return std::nullopt;
  return exit_status_from(info.si_code, info.si_status);
}

bool end_with_parent(pid_t parent) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that ended before the call above sent no signal: its child has another parent by now.
  return ::getppid() == parent;
}

}  // namespace node_lib::platform
