// A whole file read with plain system calls. A standard stream throws when a read fails (a directory
// where a file was expected, an I/O error) instead of setting its error state; here that is an error
// value like any other.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace node_lib {

// The file's bytes, or the system's text for why it could not be opened or read. A file that grows
// past `limit` bytes is an error, and no more than that is held in memory.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace node_lib
