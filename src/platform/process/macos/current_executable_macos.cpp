// current_executable on macOS: the loader's record of the main image.
#include "platform/process/current_executable.hpp"

#include <mach-o/dyld.h>

#include <cstdint>
#include <string>

namespace node_lib::platform {

std::optional<std::filesystem::path> current_executable() {
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);  // asks for the size
  if (size == 0) return std::nullopt;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  if (buf.empty()) return std::nullopt;
  return std::filesystem::path(buf);
}

}  // namespace node_lib::platform
