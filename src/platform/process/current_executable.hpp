// The path of the running program, so that a search for helper executables can leave the node itself
// out.
#pragma once

#include <filesystem>
#include <optional>

namespace node_lib::platform {

// The running executable's path as the system reports it (not made canonical); nothing when the
// system cannot say.
std::optional<std::filesystem::path> current_executable();

}  // namespace node_lib::platform
