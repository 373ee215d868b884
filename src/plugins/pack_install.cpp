/*
 * Installs or repairs the plugin behind a capability pack by running external installers as child
 * processes, and judges the result by probing the plugin. A first manifest probe chooses between
 * the runtime's installer and a pipx repair, and an installer that runs but fails falls back to
 * the same repair. A second probe then checks the required commands, because an installer's exit
 * status does not show that they are there. The page's command wraps this, asks the relay for a
 * refresh and returns a new listing of the packs.
 */
#include "plugins/pack_install.hpp"

#include "core/device_id.hpp"
#include "core/node_files.hpp"
#include "platform/process/run.hpp"
#include "plugins/command_failure.hpp"
#include "plugins/probe.hpp"
#include "runtime/invoke.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace node_lib::plugins {

namespace asio = boost::asio;

namespace {

// Runs `program` with `args` to its own end, both outputs collected; the child is killed if the
// caller stops waiting. A start failure is `launch_failure` followed by the system's text.
Awaitable<Result<platform::Output>> run_to_end(std::string program, std::vector<std::string> args,
                                               std::string launch_failure) {
  // An exit with failure is not an error of this function: it comes back as an Output, and the
  // caller must test its status. Only a failed start or a failed collection gives an Error.
  const platform::Command cmd =
      ostrel::collecting_command(std::move(program), std::move(args), platform::Stdio::inherit,
                                 platform::KillOnDrop::child);
  const async::Executor ex = co_await asio::this_coro::executor;
  auto starting = platform::spawn_async(cmd, ex);
  Result<platform::Child> child = co_await std::move(starting);
  if (!child) co_return Error(launch_failure + child.error().message());
  platform::RunOptions no_limit;
  auto collecting = platform::collect(std::move(*child), std::move(no_limit));
  Result<platform::RunEnd> end = co_await std::move(collecting);
  if (!end) co_return std::move(end).error();
  platform::Output* output = std::get_if<platform::Output>(&*end);
  // Without a time limit or cancel flag the child always ends by itself.
  if (output == nullptr) co_return Error("plugin installer stopped before it ended");
  co_return std::move(*output);
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended, and the lambda copies them again for the thread that does the work.
Awaitable<PluginBinary> resolve_off_executor(PluginSearch search, std::string plugin) {
  // Reads the registry and lists folders.
  auto resolving = [search, plugin] { return resolve_plugin_binary(search, plugin); };
  co_return co_await async::run_blocking(std::move(resolving));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The runtime's installer, repaired when it fails.
Awaitable<Status> install_through_runtime(PackSetup setup, ManagedCapabilityPack row) {
  auto resolving = ostrel::resolve_ostrel_binary(setup.runtime);
  std::string runtime_exe = co_await std::move(resolving);
  std::vector<std::string> args{"plugin", "install", row.plugin, "--yes"};
  Result<platform::Output> installer =
      co_await run_to_end(std::move(runtime_exe), std::move(args), "failed to launch ostrel plugin installer: ");
  // An installer that could not be started ends the installation here; the repair is tried only
  // after one that ran and failed.
  if (!installer) co_return std::move(installer).error();
  if (installer->status.success()) co_return Status{};
  auto repairing = repair_capability_pack(setup.search, row);
  Status repaired = co_await std::move(repairing);
  if (repaired) co_return Status{};
  // Both causes are kept, the installer's first. For a pack without an install source the second
  // one says that it cannot be repaired separately.
  co_return Error("failed to install " + row.title + ": " + command_failure_detail(*installer) +
                  "; repair also failed: " + repaired.error().message());
}

}  // namespace

Awaitable<Status> repair_capability_pack(PluginSearch search, ManagedCapabilityPack row) {
  // Guards the dereference of install_source in the argument list below.
  if (!row.install_source) co_return Error(row.title + " cannot be repaired separately");
  // pipx is looked up through the same search as a plugin, under the name "pipx".
  auto resolving = resolve_off_executor(std::move(search), "pipx");
  const PluginBinary pipx = co_await std::move(resolving);
  std::vector<std::string> args{"runpip", row.plugin, "install", "--upgrade", "--force-reinstall", *row.install_source};
  Result<platform::Output> repair =
      co_await run_to_end(pipx.path.string(), std::move(args), "failed to launch pipx repair: ");
  if (!repair) co_return std::move(repair).error();
  if (!repair->status.success()) co_return Error("failed to repair " + row.title + ": " + command_failure_detail(*repair));
  co_return Status{};
}

Awaitable<Status> install_capability_pack(PackSetup setup, std::string pack_id) {
  const ManagedCapabilityPack* found = find_managed_pack(pack_id);
  if (found == nullptr) co_return Error("unknown managed capability pack: " + pack_id);
  // A copy of its own, so that nothing after the suspensions below depends on the pointer.
  const ManagedCapabilityPack row = *found;
  if (!row.installable) co_return Error(row.title + " ships with the Node and cannot be installed separately");

  // Resolved once: the verification probes this same path, also when the installer put the plugin
  // somewhere else.
  auto resolving = resolve_off_executor(setup.search, row.plugin);
  const PluginBinary binary = co_await std::move(resolving);
  auto probing = manifest_for(setup.search.limits, binary.path);
  // Empty when the file cannot be started, fails, takes too long or prints no readable manifest.
  // Each of these leads to the installer, not to the repair.
  const std::optional<PluginCapability> present = co_await std::move(probing);
  Status installed;
  // A plugin that already answers is reinstalled by force, so asking for an installed pack again
  // is not a no-op.
  if (present) {
    auto repairing = repair_capability_pack(setup.search, row);
    installed = co_await std::move(repairing);
  } else {
    auto installing = install_through_runtime(setup, row);
    installed = co_await std::move(installing);
  }
  if (!installed) co_return installed;

  // Probed afresh, since `present` describes the plugin as it was before the installation.
  auto verifying = manifest_for(setup.search.limits, binary.path);
  const std::optional<PluginCapability> verified = co_await std::move(verifying);
  if (!verified) co_return Error(row.title + " installed but its executable is not discoverable");
  const std::vector<std::string> missing = missing_commands(row, verified->commands);
  if (!missing.empty()) co_return Error(row.title + " installed without required commands: " + joined(missing));
  co_return Status{};
}

Awaitable<Result<std::vector<CapabilityPack>>> install_and_refresh(PackSetup setup, relay_http::RelayAccess relay,
                                                                   std::string pack_id) {
  // `setup` is copied here because its search is needed again for the listing at the end.
  auto installing = install_capability_pack(setup, std::move(pack_id));
  Status installed = co_await std::move(installing);
  // Only the outermost message reaches the page.
  if (!installed) co_return Error(installed.error().message());

  // Reads relay.dirs, so it must stay ahead of the request below, which moves `relay` away.
  const node_files::NodeFiles files(relay.dirs);
  auto reading = [files] { return lib::load_or_create_device_id(files); };
  const std::string device_id = co_await async::run_blocking(std::move(reading));
  auto refreshing = relay_http::relay_request(std::move(relay), "POST", "/api/fleet/nodes/" + device_id + "/refresh");
  Result<platform::HttpResponse> response = co_await std::move(refreshing);
  if (!response) co_return Error(response.error().message());
  const unsigned status = response->status();
  // 204 and 409 pass, while 404 and 500 become an error. That error does not undo the
  // installation: the plugin stays in place and only the listing is not returned.
  if (!(status >= 200 && status <= 299) && status != 409) {
    co_return Error("Capability installed, but Relay inventory refresh failed (" + response->status_text() + ")");
  }
  auto listing = capability_packs(std::move(setup.search));
  co_return co_await std::move(listing);
}

}  // namespace node_lib::plugins
