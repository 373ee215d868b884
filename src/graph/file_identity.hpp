// Digests of graph files: the lowercase hexadecimal form every graph record uses, and the SHA-256 and
// size of a file on disk.
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace node_lib::graph {

// A file's SHA-256 (64 lowercase hexadecimal digits) and its size in bytes.
struct FileIdentity {
  std::string sha256;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Every byte as two lowercase hexadecimal digits, in order; empty for empty input.
std::string format_digest(std::span<const unsigned char> bytes);

// Exactly 64 characters, each "0"-"9" or "a"-"f" (an upper-case digit never passes).
bool is_sha256_hex(std::string_view text);

// Reads the file to its end through a 1 MiB buffer on the blocking pool. Open and read errors are
// returned as they are.
async::Awaitable<Result<FileIdentity>> file_identity(std::filesystem::path path);

// The same, blocking; for work already on the pool.
Result<FileIdentity> file_identity_blocking(const std::filesystem::path& path);

// Blocking. The file's first `max_bytes` + 1 bytes at most (all of it when shorter), so a caller tells a
// file longer than it expects without reading it whole.
Result<std::string> read_file_prefix(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace node_lib::graph
