// What a tool run hands back: the artifacts its run manifest lists (files, or every file below a
// directory), each uploaded to the relay, and the manifest with no absolute local path left in it.
#pragma once

#include "platform/net/tls_roots.hpp"
#include "protocol/agent_message.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node_lib::plugins {

using protocol::ToolArtifact;

// The relay's answer to an upload; missing members are empty, others ignored.
struct UploadResponse {
  std::string url;
  std::string media_url;
};
Result<UploadResponse> decode_upload_response(std::string_view body);

// The content type for a file name by its extension (after the last ".", not a leading one; ASCII
// case folded): the tool table, else "application/octet-stream".
std::string content_type_for_name(std::string_view file_name);

// One artifact of an item (see parse_artifacts) for `file`; `directory` for a file found below a
// directory item (its "relative_path" goes into the metadata). Reads the size, not the content.
ToolArtifact tool_artifact(const nlohmann::json& item, const std::filesystem::path& file, std::string name,
                           const std::optional<std::filesystem::path>& directory = std::nullopt);

// The manifest's "artifacts"."items" as artifacts and the files they read, in order (a link at a
// listed name resolved to the file it names, which the upload then opens without following links);
// items without a usable "path", or whose path is neither a regular file nor a directory, are
// skipped. A directory item gives every regular file below it (links followed, each directory walked
// once), sorted component-wise, named "<prefix>-<relative path with characters outside
// [A-Za-z0-9._-] as _>". Blocking; never fails.
std::vector<std::pair<ToolArtifact, std::filesystem::path>> parse_artifacts(const nlohmann::json& manifest);

// POSTs `file` to "<base without trailing slashes>/<encoded name>" with its Content-Type and
// Content-Length, streamed, by a client without a time limit that follows only 307 and 308 (any other
// redirect is a failure status); returns the artifact with its url set to the answer's "url", else
// its "media_url". The file is opened once, without following a link at its name (a regular file
// only), and every redirect hop sends what that one descriptor reads. Errors: the file system's text,
// the client's, "tool artifact upload failed: {status}", or "error decoding response body: ...".
async::Awaitable<Result<ToolArtifact>> upload_artifact(std::string base, ToolArtifact artifact,
                                                       std::filesystem::path file, platform::TlsRoots roots = {});

// Replacement of an absolute path: "workspace://<rest>" inside `workspace` (compared component by
// component, links not resolved), else "local://<final component>" ("local://redacted" without one).
// Anything not starting with "/" has none.
std::optional<std::string> safe_manifest_path(std::string_view text, const std::filesystem::path& workspace);

// Strings replaced as safe_manifest_path says; object members named "path" holding an absolute path
// dropped; object keys replaced the same way (a later key in key order wins a clash).
nlohmann::json sanitize_manifest_value(const nlohmann::json& value, const std::filesystem::path& workspace);
nlohmann::json sanitize_run_manifest(const nlohmann::json& manifest, const std::filesystem::path& workspace);

}  // namespace node_lib::plugins
