// A file's bytes on their way to a socket: whether reading them would wait for the disk, and sending
// them from the page cache without a copy through the program. Every call is one system call or two and
// returns at once, except that a send or read of pages that are not in memory waits for the disk: ask
// first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace node_lib::platform {

// True when every page of the file's bytes [offset, offset + length) is in memory now and the last of
// them already filled, so that reading or sending them does not wait for the disk (short of pages
// taken away in between). False when some are not, and when the system cannot tell. The bytes past
// the file's end count as missing.
bool file_range_cached(int file, std::uint64_t offset, std::uint64_t length);

// One step of a send or read: bytes moved, or the system's error number.
struct FileSendStep {
  std::uint64_t bytes = 0;
  int error = 0;
};

// Sends up to `length` of the file's bytes from `offset` (never from the descriptor's own position,
// which stays where it is) to the socket, without copying them through the program. On a non-blocking
// socket a full send buffer gives EAGAIN. No bytes and no error: the file ends at `offset`. ENOSYS,
// EINVAL or EOPNOTSUPP: this system or this file cannot do it, send the bytes another way.
FileSendStep send_file_range(int socket, int file, std::uint64_t offset, std::size_t length);

}  // namespace node_lib::platform
