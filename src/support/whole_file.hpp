// A whole file read with plain system calls. A standard stream throws when a read fails (a directory
// where a file was expected, an I/O error) instead of setting its error state; here that is an error
// value like any other.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace node_lib {

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The file's bytes, or the system's text for why it could not be opened or read. A file that grows
// past `limit` bytes is an error, and no more than that is held in memory.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit = kNoLimit);

// The same for an open descriptor, from where it stands to its end; the descriptor stays open.
Result<std::string> read_to_end(int fd, std::size_t limit = kNoLimit);

}  // namespace node_lib
