// One bundle file fetched over HTTP into place, hashed while it streams to disk.
#pragma once

#include "platform/net/http_client.hpp"
#include "protocol/requests.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>

namespace node_lib::graph {

// GETs `file.url` (no extra headers) into `destination`, creating its missing parent directories.
// The body goes to a temporary sibling (the destination's extension replaced by
// "download-<pid>-<unix nanoseconds>"), mode 0600, is hashed and written on the blocking pool while
// the next piece arrives, and is renamed over the destination only when its length and SHA-256 equal
// the declaration. A body that passes the declared size is cut off at once. Every failure removes the
// temporary file; the destination is touched only by the final rename. Result: the bytes received.
//   non-2xx   "graph bundle download failed for {path}: {status}"
//   mismatch  "graph bundle verification failed for {path}" (also a body longer than declared)
// Transport and file errors keep their own text. Runs on the caller's executor.
async::Awaitable<Result<std::uint64_t>> download_verified_file(platform::HttpClient client,
                                                               protocol::GraphBundleFile file,
                                                               std::filesystem::path destination);

// The temporary sibling `download_verified_file` writes to.
std::filesystem::path download_temporary_path(const std::filesystem::path& destination);

}  // namespace node_lib::graph
