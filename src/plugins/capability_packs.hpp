// Capability packs: the fixed catalogue of four named groups of plugin commands, and each pack's live
// status (installed, ready, what is missing) computed from a plugin discovery.
#pragma once

#include "plugins/discovery.hpp"
#include "support/executor.hpp"
#include "support/json_write.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::plugins {

using async::Awaitable;

// One catalogue row; the catalogue never changes at run time.
struct ManagedCapabilityPack {
  std::string id;
  std::string plugin;  // the plugin name that serves the pack (several packs may share one)
  std::string title;
  std::string description;
  std::vector<std::string> required_commands;
  // The pip requirement a repair reinstalls the plugin from; none for the pack that ships with the node.
  std::optional<std::string> install_source;
  bool installable = false;
};

// "git+" + source + "@main#subdirectory=packages/" + plugin.
std::string install_source_for(std::string_view package_source, std::string_view plugin);

// The repository address the plugin packages come from, fixed when the node is built.
std::string_view plugin_package_source();

// The four rows, in catalogue order: "fablet-tools", "blender-sets", "ostrel-vfx-tools",
// "ostrel-subject-video".
const std::vector<ManagedCapabilityPack>& managed_capability_packs();

// The row with exactly this id, or null.
const ManagedCapabilityPack* find_managed_pack(std::string_view id);

// One pack's status as the page shows it.
struct CapabilityPack {
  std::string id;
  std::string title;
  std::string description;
  std::optional<std::string> version;  // the serving plugin's; none when not found or unversioned
  bool installed = false;
  bool ready = false;
  bool installable = false;
  std::vector<std::string> commands;          // all of the serving plugin's, in its order
  std::vector<std::string> missing_commands;  // required ones it lacks, in catalogue order
  friend bool operator==(const CapabilityPack&, const CapabilityPack&) = default;
};

// The row's required commands absent from `commands` (exact comparison), in catalogue order.
std::vector<std::string> missing_commands(const ManagedCapabilityPack& row, const std::vector<std::string>& commands);

// The row's status against a discovered plugin list (the first plugin with the row's plugin name).
CapabilityPack capability_pack(const ManagedCapabilityPack& row, const std::vector<PluginCapability>& plugins);

// Keys "id", "title", "description", "version" (null when absent), "installed", "ready",
// "installable", "commands", "missingCommands".
void write_capability_pack(json::ObjectWriter& o, const CapabilityPack& pack);
// The list as the page receives it: a compact JSON array.
std::string write_capability_packs(const std::vector<CapabilityPack>& packs);

// Runs one discovery and returns the four packs in catalogue order. Never fails.
Awaitable<std::vector<CapabilityPack>> capability_packs(PluginSearch search);

}  // namespace node_lib::plugins
