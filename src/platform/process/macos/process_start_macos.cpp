// process_start_mark on macOS: the start time the kernel keeps for the process; a group's members from
// libproc.
#include "platform/process/process_start.hpp"

#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>

namespace node_lib::platform {

std::optional<std::string> process_start_mark(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t size = sizeof(info);
  // An id that no process holds can still make the call succeed, with nothing written and size set
  // to 0, so both are checked.
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const struct timeval start = info.kp_proc.p_starttime;
  // Seconds and microseconds are joined as plain numbers without padding: 5 s and 42 us give
  // "5.42". The mark is text to compare for equality, not a decimal time.
  return std::to_string(start.tv_sec) + "." + std::to_string(start.tv_usec);
}

std::optional<char> process_state(pid_t pid) {
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof(info)) != sizeof(info)) return std::nullopt;
  // Every state but stopped and zombie reads as 'R', a sleeping process included.
  return info.pbi_status == SSTOP ? 'T' : info.pbi_status == SZOMB ? 'Z' : 'R';
}

std::vector<pid_t> process_group_members(pid_t group) {
  std::vector<pid_t> out;
  if (group <= 0) return out;
  // With no buffer the call returns the bytes needed: 40 bytes make 10 ids, so 26 slots below.
  const int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), nullptr, 0);
  if (bytes <= 0) return out;
  // Room for a few more that start meanwhile.
  out.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
  const int n = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), out.data(),
                                static_cast<int>(out.size() * sizeof(pid_t)));
  // The result is again in bytes; a failure leaves the list empty.
  out.resize(n > 0 ? static_cast<std::size_t>(n) / sizeof(pid_t) : 0);
  std::erase(out, 0);
  return out;
}

}  // namespace node_lib::platform
