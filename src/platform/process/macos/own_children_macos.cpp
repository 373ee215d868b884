// Children on macOS: libproc's list. The system has no subreaper: an orphan goes to launchd.
#include "platform/process/own_children.hpp"

#include <libproc.h>
#include <unistd.h>

namespace node_lib::platform {

bool become_subreaper() { return false; }

// No such signal: the link's end is the only word of the node's death.
bool signal_at_parents_death(int) { return false; }

std::vector<pid_t> own_children() { return children_of(::getpid()); }

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children(4096);
  const int n = ::proc_listchildpids(pid, children.data(), static_cast<int>(children.size() * sizeof(pid_t)));
  children.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return children;
}

}  // namespace node_lib::platform
