#include "plugins/tool_run.hpp"

#include "platform/process/run.hpp"
#include "plugins/command_failure.hpp"
#include "plugins/native_video.hpp"
#include "plugins/probe.hpp"
#include "plugins/tool_artifacts.hpp"
#include "plugins/tool_assets.hpp"
#include "plugins/tool_files.hpp"
#include "runtime/work_dir.hpp"
#include "support/json_untyped.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"
#include "support/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <signal.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace node_lib::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kGroupTermGrace{250};

// SIGKILL to a plugin's whole group when it goes.
class GroupEnd {
 public:
  explicit GroupEnd(platform::ProcessGroup group) : group_(std::move(group)) {}
  GroupEnd(const GroupEnd&) = delete;
  GroupEnd& operator=(const GroupEnd&) = delete;
  ~GroupEnd() { (void)group_.kill(); }

 private:
  platform::ProcessGroup group_;
};

// The value of `work`, or nothing when the cancel flag ends the wait first.
template <typename T>
async::Awaitable<std::optional<T>> unless_canceled(async::Awaitable<T> work, async::CancelReceiver cancel) {
  // A flag raised before the race starts always wins it.
  if (async::is_cancelled(cancel)) co_return std::nullopt;
  auto stop = canceled(std::move(cancel));
  auto out = co_await async::value_unless(std::move(work), std::move(stop));
  co_return out;
}

// The whole stdout as one JSON value, else run.json in the workspace.
Result<nlohmann::json> plugin_manifest(const std::string& stdout_data, const fs::path& workspace) {
  if (Result<nlohmann::json> printed = json::parse_untyped(stdout_data)) return printed;
  Result<std::string> file = read_text_file(workspace / "run.json");
  if (!file) return std::move(file).error();
  return json::parse_untyped(*file);
}

Error not_installed(std::string_view plugin) { return make_error("plugin " + std::string(plugin) + " is not installed"); }

// The executable serving `plugin`: its override variable or a discovered candidate, which must answer
// the manifest probe (or have answered one lately) with that very name, so a relay-chosen name never
// starts an unrelated program, such as the runtime through its own pin. Nothing: cancelled.
async::Awaitable<Result<std::optional<fs::path>>> plugin_executable(PluginSearch search, std::string plugin,
                                                                     async::CancelReceiver cancel) {
  auto lookup = [search, plugin] { return resolve_plugin_binary(search, plugin); };
  const PluginBinary binary = co_await async::run_blocking(std::move(lookup));
  if (binary.source == BinarySource::bare_name) co_return not_installed(plugin);
  auto probing = probe_plugin_name(search.limits, binary.path);
  auto probed = co_await unless_canceled(std::move(probing), std::move(cancel));
  if (!probed) co_return std::optional<fs::path>();
  if (probed->end == NameProbe::too_slow) {
    // Installed, perhaps, but busy: not the same as absent.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(search.limits.manifest + search.limits.doctor);
    const std::string within = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                          : std::to_string(limit.count()) + " ms";
    co_return make_error("plugin " + plugin + " did not answer its manifest probe within " + within);
  }
  if (probed->end != NameProbe::named || probed->name != plugin) co_return not_installed(plugin);
  co_return std::optional<fs::path>(binary.path);
}

// The plugin's run manifest; nothing: cancelled.
async::Awaitable<Result<std::optional<nlohmann::json>>> run_plugin(ToolRunSettings settings, std::string tool_id,
                                                                    protocol::ToolRequest request, fs::path workspace,
                                                                    async::CancelReceiver cancel) {
  auto finding = plugin_executable(settings.search, request.plugin, cancel);
  Result<std::optional<fs::path>> executable = co_await std::move(finding);
  if (!executable) co_return std::move(executable).error();
  if (!*executable) co_return std::optional<nlohmann::json>();

  platform::Command cmd;
  cmd.program = (*executable)->string();
  cmd.args = {request.command, "--request-json", (workspace / "request.json").string(), "--output-dir",
              workspace.string(), "--run-id", tool_id};
  cmd.stdin_mode = platform::Stdio::null;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  cmd.new_process_group = true;
  cmd.kill_on_drop = platform::KillOnDrop::child;
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  auto starting = platform::spawn_async(std::move(cmd), ex);
  Result<platform::Child> child = co_await std::move(starting);
  if (!child) co_return std::move(child).error();
  if (child->id() <= 0) co_return make_error("plugin process did not expose a process id");

  auto waiting = run_plugin_process(std::move(*child), std::move(cancel));
  Result<std::optional<platform::Output>> output = co_await std::move(waiting);
  if (!output) co_return std::move(output).error();
  if (!*output) co_return std::optional<nlohmann::json>();
  if (!(*output)->status.success()) {
    co_return make_error("plugin " + request.plugin + " " + request.command +
                         " failed: " + command_failure_detail(**output));
  }
  Result<nlohmann::json> manifest = plugin_manifest((*output)->stdout_data, workspace);
  if (!manifest) co_return std::move(manifest).error();
  co_return std::optional<nlohmann::json>(std::move(*manifest));
}

// The request as the plugin reads it: references resolved, every asset at its local path.
Result<protocol::ToolRequest> local_request(protocol::ToolRequest request, const std::vector<fs::path>& paths,
                                            const fs::path& workspace) {
  if (Status st = resolve_asset_references(request.inputs, paths, workspace / "input-groups"); !st) {
    return std::move(st).error();
  }
  for (std::size_t i = 0; i < request.assets.size() && i < paths.size(); ++i) {
    request.assets[i].path = text::utf8_lossy(paths[i].native());
    request.assets[i].url.reset();
  }
  if (Status st = write_text_file(workspace / "request.json", protocol::encode_tool_request_pretty(request)); !st) {
    return std::move(st).error();
  }
  return request;
}

}  // namespace

Status check_tool_id(std::string_view tool_id) {
  if (tool_id.empty() || tool_id == "." || tool_id == ".." || tool_id.find('/') != std::string_view::npos ||
      tool_id.find('\0') != std::string_view::npos) {
    return make_error("tool id cannot name a workspace directory");
  }
  return {};
}

async::Awaitable<void> canceled(async::CancelReceiver cancel) {
  co_await async::until_cancelled(std::move(cancel), async::DroppedSender::cancels);
}

async::Awaitable<Result<std::optional<platform::Output>>> run_plugin_process(platform::Child child,
                                                                              async::CancelReceiver cancel) {
  // Held apart from the child so that the group can be signalled once the runner has dropped it; while
  // it is held the leader is not reaped, so its id cannot pass to a stranger.
  const platform::ProcessGroup group = child.process_group();
  platform::RunOptions options;
  options.cancel = std::move(cancel);
  options.dropped_sender = async::DroppedSender::cancels;
  auto collecting = platform::collect(std::move(child), std::move(options));
  // However the run ends (by itself, cancelled, failed, or dropped while collected or in the grace
  // below), nothing of its group is left: a helper the plugin left running would go on writing into a
  // workspace that is being uploaded and removed.
  const GroupEnd group_end(group);
  Result<platform::RunEnd> end = co_await std::move(collecting);
  if (!end) co_return std::move(end).error();
  if (const platform::Output* output = platform::finished(*end)) co_return std::optional<platform::Output>(*output);
  // The runner has killed the child alone; what it started in its group goes now.
  (void)group.signal(SIGTERM);
  co_await async::sleep_for(kGroupTermGrace);
  co_return std::optional<platform::Output>();
}

namespace {

// The run inside its workspace, which the caller removes.
async::Awaitable<Result<ToolRunOutcome>> run_in_workspace(ToolRunSettings settings, std::string tool_id,
                                                          protocol::ToolRequest request, std::string upload_url_base,
                                                          async::CancelReceiver cancel, fs::path dir) {
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return make_error(ec.message());
  }

  auto downloading = materialize_tool_assets(request.assets, dir / "inputs", settings.roots);
  auto downloaded = co_await unless_canceled(std::move(downloading), cancel);
  if (!downloaded) co_return ToolRunOutcome(ToolRunCanceled{});
  if (!*downloaded) co_return std::move(*downloaded).error();

  auto localising = [request, paths = **downloaded, dir] { return local_request(request, paths, dir); };
  Result<protocol::ToolRequest> local = co_await async::run_blocking(std::move(localising));
  if (!local) co_return std::move(local).error();

  std::optional<Result<std::optional<nlohmann::json>>> ran;
  if (local->plugin == native_video::kPluginName) {
    auto native = native_video::run(settings.runtime, *local, dir);
    auto results = co_await unless_canceled(std::move(native), cancel);
    if (!results) co_return ToolRunOutcome(ToolRunCanceled{});
    if (!*results) co_return std::move(*results).error();
    ran.emplace(std::optional<nlohmann::json>(std::move(**results)));
  } else {
    auto running = run_plugin(settings, tool_id, *local, dir, cancel);
    ran.emplace(co_await std::move(running));
  }
  if (!*ran) co_return std::move(*ran).error();
  if (!**ran) co_return ToolRunOutcome(ToolRunCanceled{});
  const nlohmann::json manifest = std::move(***ran);

  auto listing = [manifest] { return parse_artifacts(manifest); };
  auto listed = co_await async::run_blocking(std::move(listing));
  ToolRunOutput output;
  for (auto& [artifact, file] : listed) {
    auto uploading = upload_artifact(upload_url_base, std::move(artifact), std::move(file), settings.roots);
    auto uploaded = co_await unless_canceled(std::move(uploading), cancel);
    if (!uploaded) co_return ToolRunOutcome(ToolRunCanceled{});
    if (!*uploaded) co_return std::move(*uploaded).error();
    output.artifacts.push_back(std::move(**uploaded));
  }
  if (output.artifacts.empty()) co_return make_error("plugin completed without uploadable artifacts");
  if (manifest.is_object()) {
    if (auto tool = manifest.find("tool"); tool != manifest.end()) output.summary = nlohmann::json{{"tool", *tool}};
  }
  output.run_manifest = sanitize_run_manifest(manifest, dir);
  co_return ToolRunOutcome(std::move(output));
}

}  // namespace

async::Awaitable<Result<ToolRunOutcome>> run_tool(ToolRunSettings settings, std::string tool_id,
                                                  protocol::ToolRequest request, std::string upload_url_base,
                                                  async::CancelReceiver cancel) {
  if (Status st = check_tool_id(tool_id); !st) co_return std::move(st).error();
  auto preparing = work_dir::prepare(settings.runtime.work_root, work_dir::kTools);
  Result<fs::path> area = co_await std::move(preparing);
  if (!area) co_return std::move(area).error();
  ToolWorkspace workspace(*area / tool_id);
  auto running = run_in_workspace(std::move(settings), std::move(tool_id), std::move(request),
                                  std::move(upload_url_base), std::move(cancel), workspace.path());
  Result<ToolRunOutcome> outcome = co_await std::move(running);
  // The run ends (and the caller reports it) only once its workspace is gone.
  co_await workspace.remove();
  co_return outcome;
}

}  // namespace node_lib::plugins
