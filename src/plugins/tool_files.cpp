#include "plugins/tool_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace node_lib::plugins {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error(std::strerror(errno));
  return text;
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
