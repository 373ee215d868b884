/*
 * Looks for an executable helper in two fixed places, in order, and gives the first hit or an
 * error naming both.
 */
#include "platform/process/helper_program.hpp"

#include <unistd.h>

#include <string>

namespace node_lib::platform {

Result<std::filesystem::path> find_helper_program(const std::filesystem::path& node, std::string_view name,
                                                  std::string_view libexec_from_bin, std::string_view what) {
  const std::filesystem::path dir = node.parent_path();
  // The ".." parts are folded as text: /opt/bin with ../libexec gives /opt/libexec/<name>, which
  // also keeps the error readable.
  const std::filesystem::path candidates[] = {dir / name, (dir / libexec_from_bin / name).lexically_normal()};
  for (const std::filesystem::path& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error(std::string(what) + " " + std::string(name) + " is neither beside " + node.string() + " nor in " +
               candidates[1].parent_path().string());
}

}  // namespace node_lib::platform
