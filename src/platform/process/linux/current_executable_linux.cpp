// current_executable on Linux: the kernel's link to the running image.
#include "platform/process/current_executable.hpp"

#include <system_error>

namespace node_lib::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace node_lib::platform
