#include "platform/files/file_send.hpp"

#include <cerrno>

namespace node_lib::platform {

// Not asked for here: the caller reads the file on the blocking pool and sends the bytes itself.
bool file_range_cached(int, std::uint64_t, std::uint64_t) { return false; }

FileSendStep send_file_range(int, int, std::uint64_t, std::size_t) { return FileSendStep{0, ENOSYS}; }

}  // namespace node_lib::platform
