/*
 * Makes bind mounts and small full file systems for tests, and takes them down again. No list of
 * mounts is kept: `points` reads the kernel's mount table each time and picks those below
 * `under_`, so `detach_all` also finds a mount whose path has changed. Lacking the right to mount
 * gives a quiet false, while other mount errors also record a test failure.
 */
#include "testing/bind_mount.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace node_test {

namespace fs = std::filesystem;

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes in paths as three octal digits.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three characters after it is copied as it stands. With them, `a\040b`
    // becomes `a b`, since octal 040 is 32, the blank.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

bool BindMounts::mount(const fs::path& from, const fs::path& at) {
  if (::geteuid() != 0) return false;
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
  // Saved at once, because later calls may change errno before it is printed.
  const int error = errno;
  if (error == EPERM || error == EACCES) return false;
  ADD_FAILURE() << "cannot bind " << from << " at " << at << ": " << std::strerror(error);
  return false;
}

bool BindMounts::make_read_only(const fs::path& dir) {
  if (!mount(dir, dir)) return false;
  // A bind mount takes its flags only from a remount.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
  ADD_FAILURE() << "cannot make " << dir << " read-only: " << std::strerror(errno);
  return false;
}

bool BindMounts::make_full(const fs::path& at, const std::function<void()>& before) {
  if (::geteuid() != 0) return false;
  // 64k is 16 pages of 4096 bytes, so the filler below soon runs out of room.
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    const int error = errno;
    if (error == EPERM || error == EACCES) return false;
    ADD_FAILURE() << "cannot mount a file system at " << at << ": " << std::strerror(error);
    return false;
  }
  before();
  std::ofstream filler(at / "filler", std::ios::binary);
  const std::string page(4096, 'f');
  // Flushing each page brings the write error out here, where it ends the loop, instead of leaving
  // data in the stream's buffer.
  while (filler.write(page.data(), static_cast<std::streamsize>(page.size())) && filler.flush()) {
  }
  return true;
}

std::vector<fs::path> BindMounts::points() const {
  std::vector<fs::path> out;
  std::ifstream info("/proc/self/mountinfo");
  // The slash keeps out `under_` itself and siblings: with `/tmp/a`, the path `/tmp/ab/x` does not
  // match.
  const std::string prefix = under_.string() + "/";
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const std::string path = unescape(point);
    if (path.starts_with(prefix)) out.emplace_back(path);
  }
  // A mount inside another has the longer path, so sorting by length puts it before the one that
  // holds it.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  return out;
}

void BindMounts::detach_all() {
  // MNT_DETACH takes a mount out of the tree even while something still uses it.
  for (const fs::path& point : points()) ::umount2(point.c_str(), MNT_DETACH);
}

std::vector<fs::path> names_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace node_test
