// A file opened for reading, and the one way to open what a child process left at a name: without
// following a link there, checked to be a regular file on the descriptor itself, so that what is
// checked is what is read however the name changes afterwards.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace node_lib::platform {

struct NoFollowOpen;

// Copies share the descriptor, which is closed with the last of them. Reads go by offset (pread),
// so any number of readers, one after another, each see the file from its start.
class ReadOnlyFile {
 public:
  // Opens `path` for reading, following links. Error: "cannot open <path>: <system text>". Blocking.
  static Result<ReadOnlyFile> open(const std::filesystem::path& path);

  int fd() const;
  // The name it was opened by, for messages.
  const std::filesystem::path& path() const;
  // Its size now (fstat), or the system's text.
  Result<std::uint64_t> size() const;
  // Up to `size` bytes from `offset`; fewer only at the end of the file. Error: "cannot read <path>:
  // <system text>". Blocking.
  Result<std::string> read_at(std::uint64_t offset, std::uint64_t size) const;
  // From the start, the whole file or its first `limit` bytes, whichever is shorter. Blocking.
  Result<std::string> read_up_to(std::uint64_t limit = UINT64_MAX) const;

  struct Shared;  // implementation

 private:
  friend NoFollowOpen open_regular_no_follow(const std::filesystem::path& path);
  explicit ReadOnlyFile(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// What a name holds, as its own entry (a link is a link, never its target).
enum class EntryKind { missing, regular, directory, symlink, fifo, socket, device, other };

struct NoFollowOpen {
  EntryKind kind = EntryKind::missing;
  // Set exactly when the entry is a regular file that could be opened.
  std::optional<ReadOnlyFile> file;
  // The system's error number when a regular file could not be opened (or the name not read).
  int error = 0;
};

// Opens the regular file at `path` itself: nothing else there (a link, a directory, a pipe, a
// device) is ever opened for reading, and the kind is read from the descriptor, not from the name.
// Never blocks on a pipe. Blocking otherwise (one open and one or two stats).
NoFollowOpen open_regular_no_follow(const std::filesystem::path& path);

}  // namespace node_lib::platform
