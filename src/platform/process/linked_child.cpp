/*
 * Starts a child through posix_spawn with descriptor actions its caller prepared and still owns,
 * and later waits for its end up to a deadline. Only reap_if_ended decides that the child is gone;
 * the descriptor or the short sleep merely times the next look.
 */
#include "platform/process/linked_child.hpp"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "platform/process/spawn_attributes.hpp"

extern char** environ;

namespace node_lib::platform {

Result<pid_t> detail::spawn_linked(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const posix_spawn_file_actions_t& actions, short flags, int* os_error) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // This program ignores SIGPIPE; the child gets the defaults.
  set_child_defaults(&attributes, flags);
  std::string path = program.string();
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{path.data()};
  // These pointers reach into `path` and `words`, so both must stay alive and unchanged until
  // posix_spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = 0;
  error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (os_error) *os_error = error;
  if (error != 0) return Error(path + ": " + os_error_text(error));
  return pid;
}

std::optional<ExitStatus> reap_until(pid_t pid, int exit_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::optional<ExitStatus> status = reap_if_ended(pid)) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the reaping, so a deadline already past still collects an ended child; under
    // one millisecond left counts as none.
    if (left.count() <= 0) return std::nullopt;
    if (exit_fd >= 0) {
      // The result is not needed: timeout, interruption and exit all lead back to reap_if_ended.
      pollfd p{.fd = exit_fd, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

}  // namespace node_lib::platform
