// process_start_mark on Linux: the boot's id and the start time in clock ticks since boot, from /proc.
#include "platform/process_start.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace node_lib::platform {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> process_start_mark(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // State is the 3rd field, the start time the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::string boot = read_all("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return boot + ":" + field;
}

}  // namespace node_lib::platform
