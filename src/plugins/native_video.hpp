// The node's own subject-video tools, announced as the plugin "ostrel-subject-video".
#pragma once

#include "platform/process/child_process.hpp"
#include "protocol/inventory.hpp"
#include "protocol/requests.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace node_lib::native_video {

inline constexpr std::string_view kPluginName = "ostrel-subject-video";

// The built-in capability: the three tools by name, and the models they need, at the node's own
// version; no executable.
protocol::PluginCapability capability();

// Runs the request's tool ("preview_subject_masks", "prepare_subject_masks" or
// "generate_subject_video", compared exactly) with the runtime in `workspace` and returns the tool
// results, which the tool run treats as a run manifest. The runtime's commands stay in the node's
// process group; a preflight whose report's "status" is not "ok" blocks the run. Dropping the call
// kills the runtime child it waits for (alone), and nothing after it runs.
async::Awaitable<Result<nlohmann::json>> run(runtime::Runtime runtime, protocol::ToolRequest request,
                                             std::filesystem::path workspace);

// "<context> failed: <detail>", the detail as a plugin's failure detail.
Error output_error(std::string_view context, const platform::Output& output);

// {"status": the report's "status"} (null when it has none or is no object).
nlohmann::json preflight_status(const nlohmann::json& report);

// Replaces the local input paths of a native mask manifest (an object; anything else stays).
void sanitize_native_manifest(nlohmann::json& manifest);

// {"name", "kind", "label", "path"}.
nlohmann::json artifact_item(const std::filesystem::path& path, std::string_view name, std::string_view kind,
                             std::string_view label);

// The manifest item, then one item per "artifacts" element, each proven to be a regular file inside
// `artifacts_dir`. Errors: "native mask manifest has no artifacts array", "native mask manifest
// artifact has no path", "... escapes its output directory: <path>", "... is missing: <path>".
Result<std::vector<nlohmann::json>> manifest_artifacts(const nlohmann::json& manifest,
                                                       const std::filesystem::path& artifacts_dir);

}  // namespace node_lib::native_video
