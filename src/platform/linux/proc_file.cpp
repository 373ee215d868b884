#include "platform/linux/proc_file.hpp"

#include "support/whole_file.hpp"

namespace node_lib::platform {

std::optional<std::string> read_proc_file(const std::string& path) {
  // The files read here hold a line or two; a larger one is not what was asked for.
  Result<std::string> text = read_whole_file(path, std::size_t{1} << 16);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

}  // namespace node_lib::platform
