// A linked child on macOS: posix_spawn with every descriptor but the placed one closed at the exec,
// a kqueue that reports the child's end, and no parent-death signal (the system has none: the
// child's end of its link ending is what ends it).
#include "platform/process/linked_child.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace node_lib::platform {

// The system has no SOCK_CLOEXEC: the flag is set before this process starts anything.
Result<SocketPair> socket_pair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return Error(os_error_text(errno));
  SocketPair sockets(Fd(pair[0]), Fd(pair[1]));
  for (const int fd : pair) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error(os_error_text(errno));
  }
  return sockets;
}

Result<pid_t> start_linked_child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 int fd, int target, int* os_error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The standard three and `target` are inherited; with POSIX_SPAWN_CLOEXEC_DEFAULT nothing else is.
  int error = 0;
  for (int standard = 0; standard <= 2 && error == 0; ++standard) {
    error = posix_spawn_file_actions_addinherit_np(&actions, standard);
  }
  if (error == 0) {
    error = fd == target ? posix_spawn_file_actions_addinherit_np(&actions, target)
                         : posix_spawn_file_actions_adddup2(&actions, fd, target);
  }
  if (os_error) *os_error = error;
  Result<pid_t> pid = error == 0 ? detail::spawn_linked(program, arguments, actions, POSIX_SPAWN_CLOEXEC_DEFAULT, os_error)
                                 : Result<pid_t>(Error(program.string() + ": " + os_error_text(error)));
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int open_exit_descriptor(pid_t pid) {
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  struct kevent change{};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    ::close(queue);
    return -1;
  }
  return queue;
}

std::optional<ExitStatus> reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t got = -1;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return ExitStatus{.exited = false, .code = 0, .signal = 0, .core_dumped = false};
  }
  if (got != pid) return std::nullopt;
  if (WIFEXITED(status)) return ExitStatus{.exited = true, .code = WEXITSTATUS(status), .signal = 0, .core_dumped = false};
  return ExitStatus{.exited = false, .code = 0, .signal = WTERMSIG(status), .core_dumped = WCOREDUMP(status) != 0};
}

bool end_with_parent(pid_t parent) { return ::getppid() == parent; }

}  // namespace node_lib::platform
