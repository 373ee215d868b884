// system_tools on macOS: the facts come from the system's own tools (sysctl, vm_stat, pmset, sw_vers).
#include "platform/system/system_tools.hpp"

namespace node_lib::platform {

Source native_source() { return Source::macos_tools; }

std::string_view build_platform() { return "macos"; }

// macOS has no per-process affinity mask: every online processor is available.
std::optional<std::uint32_t> available_processors() { return detail::online_processors(); }

}  // namespace node_lib::platform
