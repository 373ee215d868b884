// A tool request's input assets: downloaded into the run's workspace, and the references to them in
// the request's `inputs` replaced by local paths (single files, or directories grouping several).
#pragma once

#include "platform/net/tls_roots.hpp"
#include "protocol/requests.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::plugins {

// The local file name of the asset at zero-based `index`: index + 1 zero-padded to three digits, "-",
// then the name's (else the URL's, without its query) final path component with every character but
// ASCII letters, digits, "-", "." and "_" replaced by "_"; "asset.bin" stands in for a missing or
// blank name.
std::string safe_asset_name(std::size_t index, const std::optional<std::string>& name,
                            const std::optional<std::string>& url);

// ASCII letters, digits, "-", "." and "_" kept, every other character (a non-ASCII one counted
// once) as "_". Also names the files of directory artifacts.
std::string sanitize_file_chars(std::string_view text);

// Makes `inputs_dir` and GETs every asset, one after another, into inputs_dir/<safe_asset_name>; the
// local paths in asset order. Only signed https URLs are fetched: no redirect is followed, each
// request may take at most an hour, and bodies stream to disk. The first failure ends it:
//   "tool input asset {i} supplied a workstation path; relay inputs must use signed URLs"
//   "tool input asset {i} has no url or path", "tool input asset {i} must use HTTPS"
//   "tool input asset {i} download failed: {status}"
// or the client's or file system's text. Dropping the call stops the transfer; what was written stays.
async::Awaitable<Result<std::vector<std::filesystem::path>>> materialize_tool_assets(
    std::vector<protocol::ToolInputAsset> assets, std::filesystem::path inputs_dir, platform::TlsRoots roots);

// Replaces {"$asset": N} by the text of paths[N] and {"$assetDirectory": [N, ...]} by the text of
// groups_dir/"group-N-..." holding hard links (else copies) of those files, made or reused. Objects of
// one such member only are references; every other value is searched (object members in key order).
// Blocking (it links and copies files).
Status resolve_asset_references(nlohmann::json& value, const std::vector<std::filesystem::path>& paths,
                                const std::filesystem::path& groups_dir);

}  // namespace node_lib::plugins
