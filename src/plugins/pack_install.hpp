// Installing and repairing the plugin behind a capability pack, verifying the result, and (for the
// page's command) asking the relay to refresh the node's inventory afterwards.
//
// The runtime's plugin installer and pipx run without a time limit (they download and build
// packages), one after another on the caller's executor, from explicit argument lists; each is killed
// when its caller stops waiting. Nothing here takes the device work gate.
#pragma once

#include "core/relay_http.hpp"
#include "plugins/capability_packs.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

#include <string>
#include <vector>

namespace node_lib::plugins {

// What an installation uses: the plugin search (override variables, PIPX_BIN, registry, probe
// limits) and the runtime whose plugin installer runs.
struct PackSetup {
  PluginSearch search;
  runtime::Runtime runtime;
};

// Installs the pack's plugin: through the runtime's "plugin install <plugin> --yes" when the plugin
// does not answer its manifest yet (repairing when that fails), by a repair when it does; then checks
// that the executable resolved at the start answers with every required command. Errors: "unknown
// managed capability pack: <id>", "<title> ships with the Node and cannot be installed separately",
// "failed to launch ostrel plugin installer: <system error>", "failed to install <title>: <detail>;
// repair also failed: <repair error>", a repair's error, "<title> installed but its executable is not
// discoverable", "<title> installed without required commands: <names joined by ", ">".
Awaitable<Status> install_capability_pack(PackSetup setup, std::string pack_id);

// Force-reinstalls the row's plugin inside its pipx environment: pipx (PIPX_BIN, a registry entry
// named "pipx", else "pipx" on PATH) with "runpip", the plugin, "install", "--upgrade",
// "--force-reinstall" and the install source. Errors: "<title> cannot be repaired separately",
// "failed to launch pipx repair: <system error>", "failed to repair <title>: <detail>".
Awaitable<Status> repair_capability_pack(PluginSearch search, ManagedCapabilityPack row);

// Body of the page's install command: the installation (its outermost message on failure), then a
// POST to the relay's "/api/fleet/nodes/<device id>/refresh" (2xx and 409 accepted; the request's own
// error text, or "Capability installed, but Relay inventory refresh failed (<status> <reason>)"),
// then the four packs as a fresh discovery sees them.
Awaitable<Result<std::vector<CapabilityPack>>> install_and_refresh(PackSetup setup, relay_http::RelayAccess relay,
                                                                   std::string pack_id);

}  // namespace node_lib::plugins
