// What the node's graph worker offers, for the inventory: the runtime's own description of its worker
// and its graph catalogue, the asset digests the node already holds, and what the node itself
// supports (assignment tokens, the local-custody data policy).
#pragma once

#include "protocol/graph_records.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::graph {

inline constexpr std::size_t kMaxCachedDigests = 4096;

// Names of the regular files (symbolic links not followed) directly in `dir` that are 64 lowercase
// hexadecimal digits, at most kMaxCachedDigests of them in listing order, then sorted byte-wise. An
// unreadable directory or entry only shortens the list. Blocking.
std::vector<std::string> list_cached_asset_digests(const std::filesystem::path& dir);

// The same on the blocking pool.
async::Awaitable<std::vector<std::string>> cached_asset_digests(std::filesystem::path dir);

// "graph worker probe --json" read as the worker record, "graph catalog --json" as its catalogue
// (absent unless it succeeds with exactly one JSON value), the digests cached in `cache_dir`,
// assignment tokens on and the one data policy "local-custody.v1", whatever the worker said of those.
// Nothing when the description cannot be had: the runtime does not start, fails, or prints something
// that is not the record. The two commands run one after the other with standard input empty, bounded
// by the runtime value's `run_deadline` (their children are killed with an abandoned probe then).
async::Awaitable<std::optional<protocol::GraphWorkerCapabilities>> probe(runtime::Runtime runtime,
                                                                         std::filesystem::path cache_dir);

}  // namespace node_lib::graph
