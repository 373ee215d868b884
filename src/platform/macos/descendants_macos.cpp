// The children of this process on macOS: libproc's child list. The system has no subreaper, so an
// orphan goes to launchd and is out of reach.
#include "platform/descendants.hpp"

#include <libproc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace node_lib::platform {

void adopt_orphans() {}

void mark_desktop_side() { (void)::setenv(std::string(kDesktopMark).c_str(), "1", 0); }

std::size_t end_children(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t killed = 0;
  for (;;) {
    std::vector<pid_t> children(4096);
    const int n = ::proc_listchildpids(::getpid(), children.data(), static_cast<int>(children.size() * sizeof(pid_t)));
    if (n <= 0) return killed;
    children.resize(static_cast<std::size_t>(n));
    std::size_t signalled = 0;
    for (const pid_t pid : children) {
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
    killed += signalled;
    if (signalled == 0 || std::chrono::steady_clock::now() >= deadline) return killed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace node_lib::platform
