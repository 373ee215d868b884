// process_start_mark on Linux: the boot's id and the start time in clock ticks since boot, from /proc;
// a group's members from each process's stat there.
#include "platform/process/process_start.hpp"

#include <algorithm>

#include "platform/linux/proc_file.hpp"

namespace node_lib::platform {

std::optional<std::string> process_start_mark(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // Gone, or ending while it is read: no mark.
  const std::optional<std::string> read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The command name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // State is the 3rd field, the start time the 22nd. Read by hand: the run host links this file, and
  // a string stream would double its size.
  std::string field;
  std::size_t at = close + 1;
  for (int i = 3; i <= 22; ++i) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = std::min(stat.find_first_of(" \n", at), stat.size());
    field = stat.substr(at, end - at);
    at = end;
  }
  if (field.empty()) return std::nullopt;
  std::string boot = read_proc_file("/proc/sys/kernel/random/boot_id").value_or("");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return boot + ":" + field;
}

std::optional<char> process_state(pid_t pid) {
  const std::optional<ProcStat> stat = proc_stat("/proc", pid);
  if (!stat) return std::nullopt;
  return stat->state;
}

std::vector<pid_t> process_group_members(pid_t group) {
  std::vector<pid_t> out;
  if (group <= 0) return out;
  for (const ProcStat& p : proc_stats()) {
    if (p.group == group && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

}  // namespace node_lib::platform
