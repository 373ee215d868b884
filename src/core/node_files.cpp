/*
 * Joins a file name to the directory kept at construction, or returns the kept resolver error.
 */
#include "core/node_files.hpp"

namespace node_lib::node_files {

NodeFiles::NodeFiles(const platform::ConfigDir& dirs) : dir_(dirs.resolve()) {}

Result<std::filesystem::path> NodeFiles::in_dir(std::string_view name) const {
  if (!dir_) return dir_.error();
  return *dir_ / name;
}

}  // namespace node_lib::node_files
