// A private graph job's bundle: the declared paths and sizes checked against the node's limits, the
// files fetched into the job's bundle directory, and the node-wide content-addressed asset cache that
// serves asset files without a transfer. Also the HTTP client every request of a job to the relay's
// graph endpoints goes through.
#pragma once

#include "platform/net/http_client.hpp"
#include "platform/net/tls_roots.hpp"
#include "protocol/requests.hpp"
#include "runtime/runtime.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace node_lib::graph {

inline constexpr std::uint64_t kDefaultBundleLimit = 107'374'182'400;  // 100 GiB
inline constexpr std::uint64_t kFreeSpaceMargin = 1'073'741'824;       // 1 GiB
inline constexpr std::chrono::seconds kRelayRequestTimeout{3600};
inline constexpr std::string_view kBundleLimitVariable = "OSTREL_NODE_MAX_GRAPH_BUNDLE_BYTES";
inline constexpr std::string_view kGraphCacheVariable = "OSTREL_NODE_GRAPH_CACHE";

// The declared path as a relative path, when the digest is 64 lowercase hexadecimal digits and the
// path is one of "job.json", "graph.json", "inputs.json", "assets.json" or "assets/sha256/<digest>"
// with the file's own digest. Errors, checked in this order: "invalid SHA-256 digest";
// "invalid graph bundle path: {path}" (absolute, a leading ".", a ".."); "unsupported graph bundle
// path: {path}" (anything else, compared byte for byte).
Result<std::filesystem::path> validate_bundle_path(std::string_view path, std::string_view digest);

// `OSTREL_NODE_MAX_GRAPH_BUNDLE_BYTES` when it is a non-zero decimal number (an optional "+", nothing
// else around it, within 64 bits), else 100 GiB. Read at every call.
std::uint64_t bundle_size_limit(const env::Env& env);

// The bytes unprivileged users may still write on the file system holding `dir`.
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path& dir)>;
Result<std::uint64_t> available_bytes(const std::filesystem::path& dir);

// The declared total must not overflow ("graph bundle size overflow"), exceed the limit ("graph bundle
// requires {} bytes, above the node limit of {} bytes") or, with 1 GiB to spare, the free space of the
// bundle directory's file system ("graph bundle requires {} bytes but the node has only {} bytes
// available"). Blocking only for the free-space query.
Status validate_bundle_capacity(const std::vector<protocol::GraphBundleFile>& files,
                                const std::filesystem::path& bundle_dir, const env::Env& env = env::Env::process(),
                                const FreeSpaceQuery& free_space = available_bytes);

// 3600 s for each whole request, no connect limit of its own, redirects never followed (a 3xx answer
// is handed back: a graph upload answered so fails with that status); certificates checked against
// `roots` (the built-in list unless a test hands its own CA).
Result<platform::HttpClient> relay_client(platform::TlsRoots roots = {});

// The asset cache directory (not created here): `OSTREL_NODE_GRAPH_CACHE` joined with
// "assets/sha256" when set (any value, also empty), else the user's cache base (platform::
// user_cache_base: `XDG_CACHE_HOME`, else ~/.cache) joined with "ostrel-node/graph-assets-v1/sha256",
// else (no home directory at all) "graph-assets-v1/sha256" in the node's private work directory.
std::filesystem::path asset_cache_root(const env::Env& env = env::Env::process());

// A hard link at `destination` to `cached`; when linking fails for any reason, a copy (replacing
// what is there). Only a failed copy is an error. On the blocking pool.
async::Awaitable<Status> link_or_copy(std::filesystem::path cached, std::filesystem::path destination);

// Fetches every file, one after another in the given order, into `bundle_dir` (which exists), after
// checking its path, that it is not declared twice ("duplicate graph bundle path: {}") and that its
// URL starts with "https://" ("graph bundle URL must use HTTPS"). An asset is taken from `cache_dir`
// when the cached file has the declared digest and size, else downloaded into the cache first; either
// way it is linked (or copied) into the bundle. Then the four documents must all have been declared
// ("graph bundle is missing {}"). Result: the bytes received over the network. The cache directory is
// created first; when it lies inside `work_root`, the private work directory is made and checked as
// every request's is.
async::Awaitable<Result<std::uint64_t>> download_bundle(
    platform::HttpClient client, std::vector<protocol::GraphBundleFile> files, std::filesystem::path bundle_dir,
    std::filesystem::path cache_dir, std::filesystem::path work_root = runtime::work_root_in(env::Env::process()));

}  // namespace node_lib::graph
