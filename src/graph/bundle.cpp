/*
 * Fetches the files of a graph bundle into its directory, taking assets from a cache keyed by
 * digest and job documents straight from their URLs. Each entry passes the path, duplicate and
 * HTTPS checks before anything is written for it. An asset then goes through the cache: a matching
 * entry is linked into place, and any other is removed and downloaded first. download_bundle does
 * not check sizes against the node limit or free space itself; validate_bundle_capacity does that
 * as a separate step for the caller to run beforehand. Blocking file work is handed to the pool.
 */
#include "graph/bundle.hpp"

#include "graph/bundle_download.hpp"
#include "graph/file_identity.hpp"
#include "graph/https_only.hpp"
#include "platform/files/config_dir.hpp"
#include "runtime/work_dir.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace node_lib::graph {

namespace fs = std::filesystem;

namespace {

// Serves twice: as the only document names accepted, and as the set every bundle must contain.
constexpr std::array<std::string_view, 4> kDocuments = {"job.json", "graph.json", "inputs.json", "assets.json"};
constexpr std::string_view kAssetPrefix = "assets/sha256/";

std::string invalid_path(std::string_view path) { return "invalid graph bundle path: " + std::string(path); }

// Component rules of a relative path as the bundle format reads it: empty components (doubled or
// trailing slashes) and "." after the first component fold away, a leading "." or any ".." does not.
bool plain_components(std::string_view path) {
  std::size_t index = 0;
  std::size_t start = 0;
  // The bound includes path.size() so that the empty component after a trailing slash is visited
  // too. Without another slash `end` clamps to the size and `start` passes it, ending the loop.
  // "a/.." yields "a", then "..", and is refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    if (part == "." && index == 0) return false;
    ++index;
    start = end + 1;
  }
  return true;
}

// Compares whole components, so "/work2" is not inside "/work", while the root itself counts as
// inside. The test is purely lexical and does not touch the disk.
bool inside(const fs::path& path, const fs::path& root) {
  if (root.empty() || !path.is_absolute()) return false;
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto [rit, pit] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  // A root written with a trailing slash normalizes to a last, empty component; "/work" must still
  // match "/work/", so that one may stay unmatched.
  return rit == r.end() || (std::next(rit) == r.end() && rit->empty());
}

// A cache below the work root is made through work_dir::ensure; one elsewhere, such as the user's
// cache directory, is created plainly.
Status make_cache_dir(const fs::path& cache_dir, const fs::path& work_root) {
  if (inside(cache_dir, work_root)) {
    auto made = work_dir::ensure(work_root, cache_dir);
    if (!made) return std::move(made).error();
    return {};
  }
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return make_error("failed to create " + cache_dir.string() + ": " + ec.message());
  return {};
}

Status make_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error("failed to create " + path.parent_path().string() + ": " + ec.message());
  return {};
}

// Clears the name of a cached file that failed its check.
Status remove_existing(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself, not through a link, so a dangling link is found and removed as
  // well.
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  fs::remove(path, ec);
  if (ec) return make_error("failed to remove " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

// The result is safe to join to the bundle directory only because the last test is an exact match
// against known names. The earlier tests mainly choose the error text: "../x" is invalid, while
// "notes.txt" or an empty path is unsupported.
Result<fs::path> validate_bundle_path(std::string_view path, std::string_view digest) {
  if (!is_sha256_hex(digest)) return make_error("invalid SHA-256 digest");
  if (!path.empty() && path.front() == '/') return make_error(invalid_path(path));
  if (!plain_components(path)) return make_error(invalid_path(path));
  const bool document = std::find(kDocuments.begin(), kDocuments.end(), path) != kDocuments.end();
  // The length, 14 + 64 = 78, is tested first, so the later substr calls stay in range. The file
  // name must equal the entry's own digest, which ties the path to the content that is checked.
  const bool asset = path.size() == kAssetPrefix.size() + 64 && path.substr(0, kAssetPrefix.size()) == kAssetPrefix &&
                     path.substr(kAssetPrefix.size()) == digest;
  if (!document && !asset) return make_error("unsupported graph bundle path: " + std::string(path));
  return fs::path(std::string(path));
}

std::uint64_t bundle_size_limit(const env::Env& env) {
  const auto text = env.get(kBundleLimitVariable);
  if (!text) return kDefaultBundleLimit;
  std::string_view digits = *text;
  // from_chars accepts no plus sign, so one is dropped here: "+5000" reads as 5000, but "++5"
  // falls back to the default.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultBundleLimit;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text, overflow and zero all select the default, so "12x" is not read as 12 and no
  // setting can mean a limit of nothing.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return kDefaultBundleLimit;
  return value;
}

Result<std::uint64_t> available_bytes(const fs::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) {
    return make_error("failed to query free space of " + dir.string() + ": " + std::strerror(errno));
  }
  // f_bavail, the blocks open to unprivileged users, is counted in units of f_frsize.
  const std::uint64_t block = info.f_frsize;
  const std::uint64_t blocks = info.f_bavail;
  // Saturates instead of wrapping, as a wrapped product could make a huge volume look full.
  if (block != 0 && blocks > UINT64_MAX / block) return UINT64_MAX;
  return block * blocks;
}

// Sums the declared sizes, with assets already in the cache counted in full, then tests the node
// limit before asking for free space.
Status validate_bundle_capacity(const std::vector<protocol::GraphBundleFile>& files, const fs::path& bundle_dir,
                                const env::Env& env, const FreeSpaceQuery& free_space) {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    // Tested before the addition, since an overflowed total would be small and pass both limits.
    if (file.size_bytes > UINT64_MAX - total) return make_error("graph bundle size overflow");
    total += file.size_bytes;
  }
  const std::uint64_t limit = bundle_size_limit(env);
  if (total > limit) {
    return make_error("graph bundle requires " + std::to_string(total) + " bytes, above the node limit of " +
                      std::to_string(limit) + " bytes");
  }
  auto available = free_space(bundle_dir);
  if (!available) return std::move(available).error();
  // The margin counts in the comparison, but the message names only the bundle's own size, so the
  // reported need can be below the reported free space.
  const std::uint64_t required = total > UINT64_MAX - kFreeSpaceMargin ? UINT64_MAX : total + kFreeSpaceMargin;
  if (required > *available) {
    return make_error("graph bundle requires " + std::to_string(total) + " bytes but the node has only " +
                      std::to_string(*available) + " bytes available");
  }
  return {};
}

Result<platform::HttpClient> relay_client(platform::TlsRoots roots) {
  platform::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayRequestTimeout);
  // With no redirects followed, a request goes only to the URL whose scheme was checked.
  options.max_redirects = 0;
  options.roots = std::move(roots);
  return platform::HttpClient(std::move(options));
}

// The environment variable wins, then the user's cache base, then the work root.
fs::path asset_cache_root(const env::Env& env) {
  if (auto base = env.get(kGraphCacheVariable)) return fs::path(*base) / "assets" / "sha256";
  // The user's cache base stands where macOS keeps ~/Library/Caches.
  if (Result<fs::path> caches = platform::user_cache_base(env)) {
    return *caches / "ostrel-node" / "graph-assets-v1" / "sha256";
  }
  return runtime::work_root_in(env) / work_dir::kGraphAssets;
}

// A hard link needs no second copy of the data, but makes both names one file: writing to the
// destination in place would also alter the cache entry.
async::Awaitable<Status> link_or_copy(fs::path cached, fs::path destination) {
  auto work = [cached = std::move(cached), destination = std::move(destination)]() -> Status {
    std::error_code ec;
    fs::create_hard_link(cached, destination, ec);
    if (!ec) return {};
    // Takes over where linking fails, as it does across file systems. It overwrites `ec`, so an
    // error reported below is the copy's.
    fs::copy_file(cached, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return make_error("failed to copy " + cached.string() + " to " + destination.string() + ": " + ec.message());
    return {};
  };
  auto done = co_await async::run_blocking(std::move(work));
  co_return done;
}

// Returns the bytes downloaded, not the bundle's size: an asset found in the cache adds nothing.
// `files` is held by value, so the references in the loop stay valid across each wait.
async::Awaitable<Result<std::uint64_t>> download_bundle(platform::HttpClient client,
                                                        std::vector<protocol::GraphBundleFile> files,
                                                        fs::path bundle_dir, fs::path cache_dir, fs::path work_root) {
  {
    auto work = [cache_dir, work_root] { return make_cache_dir(cache_dir, work_root); };
    auto made = co_await async::run_blocking(std::move(work));
    if (!made) co_return std::move(made).error();
  }
  std::uint64_t total = 0;
  std::set<std::string, std::less<>> seen;
  for (const auto& file : files) {
    auto relative = validate_bundle_path(file.path, file.sha256);
    if (!relative) co_return std::move(relative).error();
    // Refuses a repeated path before it could replace a file already placed.
    if (!seen.insert(file.path).second) co_return make_error("duplicate graph bundle path: " + file.path);
    if (Status tls = require_https(file.url); !tls) co_return std::move(tls).error();
    const fs::path destination = bundle_dir / *relative;
    {
      auto work = [destination] { return make_parent(destination); };
      auto made = co_await async::run_blocking(std::move(work));
      if (!made) co_return std::move(made).error();
    }
    // After validation a path without the prefix can only be one of the four documents. Their
    // names say nothing of their content, so they bypass the cache.
    if (!file.path.starts_with(kAssetPrefix)) {
      auto got = co_await download_verified_file(client, file, destination);
      if (!got) co_return std::move(got).error();
      total += *got;
      continue;
    }
    const fs::path cached = cache_dir / file.sha256;
    auto identity = co_await file_identity(cached);
    // A failed lookup, as for an absent entry, is a miss rather than an error.
    const bool hit = identity && identity->sha256 == file.sha256 && identity->size_bytes == file.size_bytes;
    if (!hit) {
      auto work = [cached] { return remove_existing(cached); };
      auto removed = co_await async::run_blocking(std::move(work));
      if (!removed) co_return std::move(removed).error();
      // Downloads into the cache first, so a later bundle with the same digest can reuse the file.
      auto got = co_await download_verified_file(client, file, cached);
      if (!got) co_return std::move(got).error();
      total += *got;
    }
    auto linked = co_await link_or_copy(cached, destination);
    if (!linked) co_return std::move(linked).error();
  }
  // Checked after the loop because the documents may come in any order; assets are not required.
  for (const auto name : kDocuments) {
    if (!seen.contains(name)) co_return make_error("graph bundle is missing " + std::string(name));
  }
  co_return total;
}

}  // namespace node_lib::graph
