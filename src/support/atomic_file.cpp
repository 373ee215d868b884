/*
 * Replaces a file by writing a temporary sibling, syncing it and renaming it over the target. The
 * sibling's name carries the writer's process id, which lets a later save tell leftovers of ended
 * processes from saves under way and delete only the former. Until the rename, each failure
 * returns an error and a guard unlinks the temporary file.
 */
#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace node_lib::atomic_file {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

Error io_error(const std::string& what, const std::filesystem::path& p, int err) {
  return Error("failed to " + what + " " + p.string() + ": " + errno_text(err));
}

// Unlinks the temporary file unless released.
struct TempGuard {
  std::filesystem::path path;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlink(path.c_str());
  }
};

// "<stem>.tmp-": what every temporary sibling of `target` starts with.
std::string temp_prefix(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // The dot comes from replace_extension: "state.json" gives "state.tmp-".
  tmp.replace_extension("tmp-");
  return tmp.filename().string();
}

// The process id in a temporary sibling's name ("<prefix><pid>-<nanoseconds>"), or nothing when the
// name is not one.
std::optional<pid_t> temp_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  // Both numbers must be non-empty, which the digit test alone would let pass, as all_of holds for
  // an empty range. With prefix "state.tmp-", the name "state.tmp-1234-99" yields 1234, while
  // "state.tmp--99" and "state.tmp-1234-" yield nothing.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // A number too large for pid_t is refused here. Zero must not get through either, since kill
  // would take it as the caller's process group.
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 only probes. A failure other than ESRCH, such as EPERM for another user's process,
// still means that the process exists.
bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

// Unlinks the temporary siblings of `target` for which `remove(owner pid)` holds.
template <typename Predicate>
void remove_temporaries_if(const std::filesystem::path& target, Predicate remove) {
  const std::string prefix = temp_prefix(target);
  const auto parent = target.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(parent.empty() ? std::filesystem::path(".") : parent, ec);
  // An error while opening or advancing ends the walk quietly, leaving the remaining entries in
  // place.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> owner = temp_owner(name, prefix);
    // unlink never follows a symbolic link, and fails on a directory.
    if (owner && remove(*owner)) ::unlink(it->path().c_str());
  }
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) {
  remove_temporaries_if(target, [](pid_t owner) { return !process_runs(owner); });
}

void remove_temporaries(const std::filesystem::path& target) {
  remove_temporaries_if(target, [](pid_t) { return true; });
}

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::filesystem::path tmp = target;
  // Staying in the target's directory keeps the later rename within one directory. The time tells
  // apart several saves by one process.
  tmp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  return tmp;
}

Status write(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> final_mode) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error("failed to create directory " + parent.string() + ": " + ec.message());
  }

  remove_stale_temporaries(target);
  const auto tmp = temp_sibling(target);
  // O_EXCL refuses a name that already exists, symbolic links included, so nothing else is written
  // through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("create", tmp, errno);
  // Armed only once the file has been created here, so a failed open never unlinks a file that
  // belongs to another save.
  TempGuard guard{tmp};

  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done; a call interrupted by a
  // signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return io_error("write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename does; otherwise a crash could leave the
  // target's name on an incomplete file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error("sync", tmp, err);
  }
  if (::close(fd) != 0) return io_error("close", tmp, errno);

  if (::rename(tmp.c_str(), target.c_str()) != 0) return io_error("rename", tmp, errno);
  // The temporary name is gone after the rename, so there is nothing left to unlink.
  guard.armed = false;

  // Make the rename itself durable; a failure here leaves a complete file, so it is not an error.
  const int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }

  // Until this call the target has the temporary file's owner-only mode, and it keeps that mode
  // when final_mode is empty, whatever the replaced file had.
  if (final_mode && ::chmod(target.c_str(), *final_mode) != 0) return io_error("set mode of", target, errno);
  return {};
}

}  // namespace node_lib::atomic_file
