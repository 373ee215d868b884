#include "platform/file_send.hpp"

#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace node_lib::platform {

namespace {

// cachestat(2), Linux 6.5; glibc 2.36 has neither the wrapper nor the structures.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

}  // namespace

bool file_range_cached(int file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const std::uint64_t first = offset / page_size;
  const std::uint64_t last = (offset + length - 1) / page_size;
  CachestatRange range{first * page_size, (last - first + 1) * page_size};
  Cachestat stat{};
  if (::syscall(SYS_cachestat, file, &range, &stat, 0) != 0) return false;
  if (stat.nr_cache < last - first + 1) return false;
  // Readahead puts pages in the cache before the disk has filled them: the range's last byte, read
  // without waiting, tells whether the latest of them has arrived. A file system that cannot read
  // without waiting (a RAM disk among them) has no such reads in flight for cached pages.
  char byte = 0;
  iovec one{&byte, 1};
  for (;;) {
    const ssize_t got = ::preadv2(file, &one, 1, static_cast<off_t>(offset + length - 1), RWF_NOWAIT);
    if (got == 1) return true;
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EOPNOTSUPP;
  }
}

FileSendStep send_file_range(int socket, int file, std::uint64_t offset, std::size_t length) {
  for (;;) {
    off_t at = static_cast<off_t>(offset);
    const ssize_t sent = ::sendfile(socket, file, &at, length);
    if (sent >= 0) return FileSendStep{static_cast<std::uint64_t>(sent), 0};
    if (errno != EINTR) return FileSendStep{0, errno};
  }
}

}  // namespace node_lib::platform
