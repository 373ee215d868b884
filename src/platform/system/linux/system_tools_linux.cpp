// system_tools on Linux: the kernel's and the distribution's files stand in for the macOS tools.
#include "platform/system/system_tools.hpp"

#include <sched.h>

namespace node_lib::platform {

Source native_source() { return Source::linux_files; }

std::string_view build_platform() { return "linux"; }

std::optional<std::uint32_t> available_processors() {
  // The affinity mask first: a process pinned to a few processors (taskset, a cpuset) may use only those.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  return detail::online_processors();
}

}  // namespace node_lib::platform
