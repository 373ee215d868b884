// Children on Linux: the child subreaper flag, and the thread's list of children in /proc (every
// process there when the system keeps no such list).
#include "platform/process/own_children.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/linux/proc_file.hpp"

namespace node_lib::platform {

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool signal_at_parents_death(int signal) { return ::prctl(PR_SET_PDEATHSIG, signal, 0, 0, 0) == 0; }

std::vector<pid_t> own_children() { return children_of(::getpid()); }

std::vector<pid_t> children_of(pid_t self) {
  const std::string self_text = std::to_string(self);
  std::vector<pid_t> out;
  if (const std::optional<std::string> listed = read_proc_file("/proc/" + self_text + "/task/" + self_text + "/children")) {
    const char* p = listed->c_str();
    for (char* next = nullptr;; p = next) {
      const long pid = std::strtol(p, &next, 10);
      if (next == p) break;
      out.push_back(static_cast<pid_t>(pid));
    }
    return out;
  }
  for (const ProcStat& p : proc_stats()) {
    if (p.parent == self) out.push_back(p.pid);
  }
  return out;
}

}  // namespace node_lib::platform
