// process_start_mark on macOS: the start time the kernel keeps for the process.
#include "platform/process_start.hpp"

#include <sys/sysctl.h>

namespace node_lib::platform {

std::optional<std::string> process_start_mark(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t size = sizeof(info);
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const struct timeval start = info.kp_proc.p_starttime;
  return std::to_string(start.tv_sec) + "." + std::to_string(start.tv_usec);
}

}  // namespace node_lib::platform
