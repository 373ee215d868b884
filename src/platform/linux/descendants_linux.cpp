// Orphans and the children of this process on Linux: the child subreaper flag and /proc.
#include "platform/descendants.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/proc_file.hpp"

namespace node_lib::platform {

namespace {

// Running (not yet ended) children of this process.
std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is looked at is not running.
    const std::optional<std::string> read = read_proc_file((it->path() / "stat").string());
    if (!read) continue;
    const std::string& stat = *read;
    // The command name may hold blanks and parentheses: the state and the parent follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == self && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

void adopt_orphans() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::size_t end_children(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t killed = 0;
  for (;;) {
    const std::vector<pid_t> children = running_children();
    if (children.empty()) return killed;
    for (const pid_t pid : children) {
      if (::kill(pid, SIGKILL) == 0) ++killed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return killed;
    // A killed child's own children are handed over once it has died.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace node_lib::platform
