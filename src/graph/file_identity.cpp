#include "graph/file_identity.hpp"

#include "support/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace node_lib::graph {

namespace {
constexpr std::size_t kIdentityBuffer = 1 << 20;
}  // namespace

std::string format_digest(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<FileIdentity> file_identity_blocking(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("failed to open " + path.string() + ": " + std::strerror(errno));
  Sha256 hash;
  std::vector<char> buffer(kIdentityBuffer);
  FileIdentity out;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return make_error("failed to read " + path.string() + ": " + std::strerror(err));
    }
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    out.size_bytes += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  out.sha256 = hash.finish_hex();
  return out;
}

async::Awaitable<Result<FileIdentity>> file_identity(std::filesystem::path path) {
  auto work = [path = std::move(path)] { return file_identity_blocking(path); };
  auto identity = co_await async::run_blocking(std::move(work));
  co_return identity;
}

}  // namespace node_lib::graph
