/*
 * Builds the worker's capability record from two runtime commands and a listing of the asset
 * cache. The first command is essential: if it fails or its output does not decode, probe returns
 * nothing. A failed catalogue or an unreadable cache only leaves its own field empty. The steps
 * run one after another, and later ones overwrite fields of the decoded record.
 */
#include "graph/worker_probe.hpp"

#include "graph/graph_custody.hpp"
#include "runtime/invoke.hpp"
#include "support/json_untyped.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace node_lib::graph {

namespace fs = std::filesystem;

namespace {

// Accepts the lowercase hex form of a SHA-256 digest, 64 characters; uppercase letters fail.
bool is_digest_name(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a successful run printed; nothing when the runtime did not start or failed.
async::Awaitable<std::optional<std::string>> probe_output(runtime::Runtime runtime, std::vector<std::string> args) {
  auto running = ostrel::ostrel_run(std::move(runtime), std::move(args), platform::Stdio::null);
  ostrel::OstrelRun ran = co_await std::move(running);
  // Standard error is read and dropped.
  if (!ran.output.ok() || !ran.output->status.success()) co_return std::nullopt;
  co_return std::move(ran.output->stdout_data);
}

}  // namespace

std::vector<std::string> list_cached_asset_digests(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable directory counts as an empty cache.
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = text::utf8_lossy(it->path().filename().string());
    if (!is_digest_name(name)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link with a digest name is not listed.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    names.push_back(std::move(name));
    // The cap applies before sorting, so in a fuller directory the iteration order decides which
    // names are kept.
    if (names.size() == kMaxCachedDigests) break;
  }
  std::sort(names.begin(), names.end());
  return names;
}

async::Awaitable<std::vector<std::string>> cached_asset_digests(fs::path dir) {
  auto listing = [dir = std::move(dir)] { return list_cached_asset_digests(dir); };
  co_return co_await async::run_blocking(std::move(listing));
}

async::Awaitable<std::optional<protocol::GraphWorkerCapabilities>> probe(runtime::Runtime runtime, fs::path cache_dir) {
  std::vector<std::string> probe_args{"graph", "worker", "probe", "--json"};
  // The runtime is copied here because the catalogue command still needs it; that second use moves
  // it.
  auto describing = probe_output(runtime, std::move(probe_args));
  std::optional<std::string> described = co_await std::move(describing);
  if (!described) co_return std::nullopt;
  auto record = protocol::decode_graph_worker_capabilities(text::utf8_lossy(std::move(*described)));
  if (!record) co_return std::nullopt;
  protocol::GraphWorkerCapabilities caps = std::move(*record);

  std::vector<std::string> catalog_args{"graph", "catalog", "--json"};
  auto cataloguing = probe_output(runtime, std::move(catalog_args));
  std::optional<std::string> catalogue = co_await std::move(cataloguing);
  // Clears any catalogue the first command's record carried, so only the second command's output
  // can fill it.
  caps.catalog.reset();
  if (catalogue) {
    if (auto value = json::parse_untyped(text::utf8_lossy(std::move(*catalogue)))) caps.catalog = std::move(*value);
  }

  auto listing = cached_asset_digests(std::move(cache_dir));
  // Replaces, like the two assignments below, whatever the worker reported for the field.
  caps.cached_asset_digests = co_await std::move(listing);
  caps.assignment_tokens = true;
  caps.data_policies = {std::string(graph_custody::kLocalCustody)};
  co_return caps;
}

}  // namespace node_lib::graph
