#include "plugins/tool_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/whole_file.hpp"

namespace node_lib::plugins {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // A plugin may leave a directory where a file was expected: an error, never an exception.
  return read_whole_file(path);
}

Status write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return make_error(std::strerror(errno));
  out << text;
  out.flush();
  if (!out) return make_error(std::strerror(errno));
  return {};
}

}  // namespace node_lib::plugins
