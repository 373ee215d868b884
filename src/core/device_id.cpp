#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/device_id.hpp"
#include "support/utf8.hpp"
#include "support/atomic_file.hpp"
#include "support/trim.hpp"
#include "support/whole_file.hpp"

namespace node_lib::lib {

namespace fs = std::filesystem;

std::string host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
  std::string name(buf.data());
  if (name.empty() || !text::decode_utf8(name)) return "unknown";
  return name;
}

std::string new_device_id(std::string_view host, std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The clock counts in a signed 64-bit value, so 64 unsigned bits hold every count it can give.
  std::uint64_t n = since < 0 ? 0 : static_cast<std::uint64_t>(since);
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(n & 0xF)]);
    n >>= 4;
  } while (n != 0);
  std::string id = "node-";
  id += host;
  id += '-';
  id += hex;
  return id;
}

namespace {
// The trimmed identifier saved in `path`, or nothing (missing, unreadable, not UTF-8, blank).
std::optional<std::string> read_device_id(const fs::path& path) {
  // A directory or an unreadable file in its place is "nothing saved" as well.
  Result<std::string> read = read_whole_file(path);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!text::decode_utf8(text)) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}
}  // namespace

std::string load_or_create_device_id(const node_files::NodeFiles& files) {
  const std::string host = host_name();
  const Result<fs::path>& dir = files.dir();
  if (!dir) return "node-" + host;

  const fs::path path = *files.device_id();
  atomic_file::remove_stale_temporaries(path);
  if (auto saved = read_device_id(path)) return std::move(*saved);

  std::string id = new_device_id(host, std::chrono::system_clock::now());
  // Replaced whole (a torn write would give the node a new identity); failures only cost reuse.
  std::error_code ignored;
  fs::create_directories(*dir, ignored);
  (void)atomic_file::write(path, id);
  return id;
}

}  // namespace node_lib::lib
