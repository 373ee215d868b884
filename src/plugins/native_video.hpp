// The node's own subject-video tools, announced as the plugin "ostrel-subject-video".
#pragma once

#include "protocol/inventory.hpp"
#include "protocol/requests.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace node_lib::native_video {

inline constexpr std::string_view kPluginName = "ostrel-subject-video";

// The built-in capability: the three tools by name, and the models they need, at the node's own
// version; no executable.
protocol::PluginCapability capability();

// Runs the request's tool in `workspace` and returns the tool results, which the tool run treats as
// a run manifest. No tool is built yet: every command is refused as unsupported.
async::Awaitable<Result<nlohmann::json>> run(runtime::Runtime runtime, protocol::ToolRequest request,
                                             std::filesystem::path workspace);

}  // namespace node_lib::native_video
