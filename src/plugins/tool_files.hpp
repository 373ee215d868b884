// Whole small files of a tool run (request files, manifests, plans): read or written in one piece,
// failing with the file system's own text.
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string>

namespace node_lib::plugins {

Result<std::string> read_text_file(const std::filesystem::path& path);
// Creates or truncates the file.
Status write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace node_lib::plugins
