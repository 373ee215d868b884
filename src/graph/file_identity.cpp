/*
 * Streams files through a single read loop, either to hash and measure them or to take their first
 * bytes, and writes and checks hexadecimal digests. read_through owns the descriptor, while its
 * callback decides where in the buffer the next read lands and how much it may take. The identity
 * reader offers the whole buffer again each time; the prefix reader moves forward until its buffer
 * is full.
 */
#include "graph/file_identity.hpp"

#include "support/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>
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
    // High half first: the byte 0xaf gives "af".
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

namespace {

// Reads the file through `consume(data, size)` until it ends or `consume` asks for no more (returns 0
// for the size of the next read).
template <typename F>
Status read_through(const std::filesystem::path& path, std::span<char> buffer, F consume) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("failed to open " + path.string() + ": " + std::strerror(errno));
  std::size_t want = buffer.size();
  std::size_t at = 0;
  while (want > 0) {
    const ssize_t got = ::read(fd, buffer.data() + at, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Kept before close, which may set errno itself and so change the reported cause.
      const int err = errno;
      ::close(fd);
      return make_error("failed to read " + path.string() + ": " + std::strerror(err));
    }
    if (got == 0) break;
    // The new offset plus size must stay within the buffer, since the next read uses both as
    // given.
    std::tie(at, want) = consume(buffer.data() + at, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<FileIdentity> file_identity_blocking(const std::filesystem::path& path) {
  Sha256 hash;
  std::vector<char> buffer(kIdentityBuffer);
  FileIdentity out;
  auto st = read_through(path, buffer, [&](const char* data, std::size_t n) {
    hash.update(std::string_view(data, n));
    out.size_bytes += n;
    return std::pair<std::size_t, std::size_t>(0, buffer.size());
  });
  if (!st) return std::move(st).error();
  out.sha256 = hash.finish_hex();
  return out;
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // With a limit of 4, a 10-byte file yields 5 bytes and a 4-byte file yields 4.
  std::string bytes(static_cast<std::size_t>(max_bytes + 1), '\0');
  std::size_t have = 0;
  auto st = read_through(path, std::span<char>(bytes.data(), bytes.size()), [&](const char*, std::size_t n) {
    have += n;
    return std::pair<std::size_t, std::size_t>(have, bytes.size() - have);
  });
  if (!st) return std::move(st).error();
  bytes.resize(have);
  return bytes;
}

async::Awaitable<Result<FileIdentity>> file_identity(std::filesystem::path path) {
  // The closure owns the path, so the pool job does not depend on the coroutine's parameter.
  auto work = [path = std::move(path)] { return file_identity_blocking(path); };
  auto identity = co_await async::run_blocking(std::move(work));
  co_return identity;
}

}  // namespace node_lib::graph
