#include "platform/files/file_send.hpp"
#include "platform/files/linux/file_send_linux.hpp"

#include <sys/sendfile.h>
#include <linux/magic.h>
#include <sys/statfs.h>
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

std::optional<std::uint64_t> cachestat_pages(int file, std::uint64_t first_page_offset, std::uint64_t pages_length) {
  CachestatRange range{first_page_offset, pages_length};
  Cachestat stat{};
  if (::syscall(SYS_cachestat, file, &range, &stat, 0) != 0) return std::nullopt;
  return stat.nr_cache;
}

int read_byte_without_waiting(int file, std::uint64_t at) {
  char byte = 0;
  iovec one{&byte, 1};
  for (;;) {
    const ssize_t got = ::preadv2(file, &one, 1, static_cast<off_t>(at), RWF_NOWAIT);
    if (got == 1) return 1;
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? errno : 0;
  }
}

bool memory_file_system(int file) {
  struct statfs fs {};
  if (::fstatfs(file, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

const CachedRangeFacts& system_cached_range_facts() {
  static const CachedRangeFacts facts{cachestat_pages, read_byte_without_waiting, memory_file_system};
  return facts;
}

bool file_range_cached(int file, std::uint64_t offset, std::uint64_t length, const CachedRangeFacts& facts) {
  if (length == 0) return true;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const std::uint64_t first = offset / page_size;
  const std::uint64_t last = (offset + length - 1) / page_size;
  const std::optional<std::uint64_t> pages = facts.cached_pages(file, first * page_size, (last - first + 1) * page_size);
  if (!pages || *pages < last - first + 1) return false;
  // Readahead puts pages in the cache before the disk has filled them: the range's last byte, read
  // without waiting, tells whether the latest of them has arrived. A file system in memory cannot
  // read without waiting, and has no such reads in flight; others that cannot (network and user-space
  // file systems) may wait for a server however cached their pages look.
  const int got = facts.read_without_waiting(file, offset + length - 1);
  if (got == 1) return true;
  return got == EOPNOTSUPP && facts.in_memory_file_system(file);
}

bool file_range_cached(int file, std::uint64_t offset, std::uint64_t length) {
  return file_range_cached(file, offset, length, system_cached_range_facts());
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
