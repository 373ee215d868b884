// One relay tool request from start to end: a private workspace, the input assets fetched and the
// references to them resolved, the request file, the plugin (or the node's own subject-video tools),
// its run manifest, the artifacts uploaded and the manifest sanitised. The workspace is removed when
// the run ends, whatever the outcome. Runs on the caller's executor; file work goes to the blocking
// pool. Cancellation is watched in every wait that can take long: downloads, the plugin's probe, the
// plugin (or built-in tools) and each upload.
#pragma once

#include "platform/process/child_process.hpp"
#include "platform/net/tls_roots.hpp"
#include "plugins/discovery.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/requests.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "platform/files/tree_removal.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace node_lib::plugins {

// What a tool run needs of the machine besides the request; tests point each at their fakes.
struct ToolRunSettings {
  // Its work root holds the workspaces (in "tools"); it also runs the built-in tools.
  runtime::Runtime runtime;
  // Where plugins are found.
  PluginSearch search;
  // Roots the asset downloads and artifact uploads trust.
  platform::TlsRoots roots;
};

// What a caller lends a tool run besides the runtime; the defaults are the real machine.
struct ToolRunEnvironment {
  // None: PluginSearch::standard().
  std::optional<PluginSearch> search;
  platform::TlsRoots roots;
};

struct ToolRunOutput {
  std::vector<protocol::ToolArtifact> artifacts;  // each uploaded, with its URL
  nlohmann::json run_manifest;                    // sanitised
  std::optional<nlohmann::json> summary;          // {"tool": ...} when the manifest had "tool"
};

struct ToolRunCanceled {};
using ToolRunOutcome = std::variant<ToolRunCanceled, ToolRunOutput>;

// Owns a workspace path: removes the directory and everything below it on the blocking pool, ignoring
// every error (also a directory that was never made).
using ToolWorkspace = platform::TreeRemoval;

// A tool id that can name one directory: not empty, not "." or "..", no "/" and no NUL.
Status check_tool_id(std::string_view tool_id);

// Ends once the flag reads true or its setting side is gone (at once if that is already so).
async::Awaitable<void> canceled(async::CancelReceiver cancel);

// Waits for the started plugin's exit with all it printed, or for `canceled`; on cancellation the
// child is killed alone, then its group gets SIGTERM and, 250 ms later, SIGKILL. However the call
// ends (dropped included), the group gets SIGKILL as it ends: nothing the plugin started outlives it.
// Nothing: cancelled.
async::Awaitable<Result<std::optional<platform::Output>>> run_plugin_process(platform::Child child,
                                                                              async::CancelReceiver cancel);

// Runs the tool. Errors are the texts the steps give ("plugin {name} is not installed", "plugin
// {plugin} {command} failed: {detail}", "plugin completed without uploadable artifacts", ...). A
// plugin is started only from its override variable or a discovered candidate, and only when it
// answers the manifest probe with the requested name.
async::Awaitable<Result<ToolRunOutcome>> run_tool(ToolRunSettings settings, std::string tool_id,
                                                  protocol::ToolRequest request, std::string upload_url_base,
                                                  async::CancelReceiver cancel);

}  // namespace node_lib::plugins
