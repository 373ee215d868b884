// Output helpers of the fake runtime's modes: any failure ends the fake with a status of its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace fake_ostrel {

inline void put_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w <= 0) std::_Exit(99);
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

// One append-mode write, so that lines of runs that overlap never interleave.
inline void append_line(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::_Exit(96);
  put_fd(fd, line);
  ::close(fd);
}

// Through a sibling and a rename, so that a reader never sees half a file.
inline void write_whole_file(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) std::_Exit(97);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) std::_Exit(97);
}

}  // namespace fake_ostrel
