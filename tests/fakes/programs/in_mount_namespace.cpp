// in_mount_namespace <dir> <program> [args...]: runs <program> with an empty file system mounted at
// <dir>, in a mount namespace of its own, so the mount ends with it and nothing outside sees it. A
// user who is not root gets the namespace inside a user namespace that maps that user to itself:
// the program runs as the same user, with the same files, a bus and a display that still know it.
// Exits 125, saying why, when this system gives no such namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kNoNamespace = 125;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "in_mount_namespace: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(kNoNamespace);
}

void write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) give_up(std::string("cannot open ") + path);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) give_up(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: in_mount_namespace <dir> <program> [args...]\n");
    return 64;
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) give_up("cannot make a mount namespace");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) give_up("cannot make a user and mount namespace");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  // Nothing mounted here reaches the namespace it came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("cannot make the mounts private");
  if (::mount("none", argv[1], "tmpfs", 0, "size=1m") != 0) give_up(std::string("cannot mount on ") + argv[1]);
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "in_mount_namespace: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
