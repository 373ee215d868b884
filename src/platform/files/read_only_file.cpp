#include "platform/files/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace node_lib::platform {

namespace fs = std::filesystem;

struct ReadOnlyFile::Shared {
  int fd = -1;
  fs::path path;
  Shared(int f, fs::path p) : fd(f), path(std::move(p)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { ::close(fd); }
};

namespace {

// Pieces of at most this much: a large file is read into a string that grows by the piece.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;

Error errno_error(const char* what, const fs::path& path, int err) {
  return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  if (S_ISFIFO(mode)) return EntryKind::fifo;
  if (S_ISSOCK(mode)) return EntryKind::socket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::device;
  return EntryKind::other;
}

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("cannot open", path, errno);
  return ReadOnlyFile(std::make_shared<const Shared>(fd, path));
}

int ReadOnlyFile::fd() const { return shared_->fd; }

const fs::path& ReadOnlyFile::path() const { return shared_->path; }

Result<std::uint64_t> ReadOnlyFile::size() const {
  struct stat info {};
  if (::fstat(shared_->fd, &info) != 0) return errno_error("cannot read", shared_->path, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string> ReadOnlyFile::read_at(std::uint64_t offset, std::uint64_t size) const {
  std::string bytes;
  struct stat info {};
  if (::fstat(shared_->fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > offset) {
    bytes.reserve(static_cast<std::size_t>(std::min(size, static_cast<std::uint64_t>(info.st_size) - offset)));
  }
  while (bytes.size() < size) {
    const std::uint64_t want = std::min(kPiece, size - bytes.size());
    const std::size_t have = bytes.size();
    bytes.resize(have + static_cast<std::size_t>(want));
    const ssize_t got = ::pread(shared_->fd, bytes.data() + have, static_cast<std::size_t>(want),
                                static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) {
      bytes.resize(have);
      continue;
    }
    if (got < 0) return errno_error("cannot read", shared_->path, errno);
    bytes.resize(have + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

Result<std::string> ReadOnlyFile::read_up_to(std::uint64_t limit) const { return read_at(0, limit); }

NoFollowOpen open_regular_no_follow(const fs::path& path) {
  NoFollowOpen out;
  // The name is looked at first so that nothing but a regular file is ever opened (opening a device
  // or a pipe can have effects of its own); the descriptor then has the last word.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.error = errno;
    return out;
  }
  out.kind = kind_of(named.st_mode);
  if (out.kind != EntryKind::regular) return out;
  // O_NONBLOCK: a pipe put at the name since the look above is not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      out.kind = EntryKind::symlink;
    } else if (err == ENOENT) {
      out.kind = EntryKind::missing;
    } else {
      out.error = err;
    }
    return out;
  }
  auto shared = std::make_shared<const ReadOnlyFile::Shared>(fd, path);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    out.error = errno;
    return out;
  }
  out.kind = kind_of(opened.st_mode);
  if (out.kind != EntryKind::regular) return out;
  // Reads of a regular file never wait; the flag goes all the same, for whoever reads it next.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out.file.emplace(ReadOnlyFile(std::move(shared)));
  return out;
}

}  // namespace node_lib::platform
