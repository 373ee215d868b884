// Where plugins are looked for and which executable serves a plugin name: the private registry, the
// well-known file names in the search directories, and the per-plugin override variables. Also the
// records a plugin prints about itself (manifest, health report) and the capability made of them.
//
// Everything here is synchronous and never fails: unreadable files and directories count as empty.
// Nothing is cached; every call looks at the disk again.
#pragma once

#include "protocol/inventory.hpp"
#include "support/env.hpp"
#include "support/json_read.hpp"
#include "support/timer.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::plugins {

using protocol::PluginCapability;

inline constexpr std::string_view kRegistryVariable = "OSTREL_NODE_PLUGIN_REGISTRY";
inline constexpr std::string_view kVfxToolsPlugin = "ostrel-vfx-tools";
inline constexpr std::string_view kFabletToolsPlugin = "ostrel-fablet-tools";

// How long each probe of one plugin may take before its child is killed.
struct ProbeLimits {
  async::Duration manifest = std::chrono::seconds(3);
  async::Duration doctor = std::chrono::seconds(5);
};

// Everything a plugin search looks at. `standard()` is the real machine; tests substitute their own.
struct PluginSearch {
  // PATH, HOME, the registry variable and the override variables.
  env::Env env;
  // Searched after PATH and HOME's folders: "/opt/homebrew/bin", "/usr/local/bin".
  std::vector<std::filesystem::path> fixed_dirs;
  // The node's own executable, canonical; none: nothing is left out as being the node.
  std::optional<std::filesystem::path> self;
  ProbeLimits limits;

  static PluginSearch standard();
};

// The private registry file: "executables", a list of paths (absent: empty); other keys ignored.
struct PrivatePluginRegistry {
  std::vector<std::string> executables;
};
json::Outcome read_private_plugin_registry(json::Value v, PrivatePluginRegistry& out);

// The registry's location: the registry variable when set and not empty (unchanged), else HOME +
// "/.config/ostrel/node-plugins.json"; none without either.
std::optional<std::filesystem::path> registry_path(const env::Env& env);

// The registry's absolute paths, in file order.
std::vector<std::filesystem::path> private_plugin_paths_from(const PrivatePluginRegistry& registry);

// The folders searched for the well-known file names, in order: each PATH entry, HOME/.local/bin and
// HOME/bin, then the fixed folders. Repeats are kept.
std::vector<std::filesystem::path> search_directories(const PluginSearch& search);

// Paths of the plugin executables to probe: accepted registry entries first, then the well-known
// names found in the search folders; one path per file name (the first wins); never the node itself.
std::vector<std::filesystem::path> executable_candidates(const PluginSearch& search);

// "ostrel-vfx-tools" -> "OSTREL_VFX_TOOLS_BIN": "-" becomes "_", letters upper case, "_BIN" appended.
std::string override_variable(std::string_view plugin_name);

// Which step found a plugin's executable.
enum class BinarySource { override_variable, candidate, bare_name };

struct PluginBinary {
  std::filesystem::path path;
  BinarySource source = BinarySource::bare_name;
  friend bool operator==(const PluginBinary&, const PluginBinary&) = default;
};

// The executable for `plugin_name`: its override variable (trimmed, when set, UTF-8 and not blank;
// not examined further), else the first candidate with exactly that file name, else the bare name
// (looked up on the node's PATH when started).
PluginBinary resolve_plugin_binary(const PluginSearch& search, std::string_view plugin_name);

// What "manifest --json" prints. Unknown keys are ignored; a repeated key, a missing "name" or a value
// of the wrong type makes it unreadable.
struct ManifestCommand {
  std::string name;
};
struct PluginManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  std::optional<std::string> description;
  std::vector<ManifestCommand> commands;  // absent: empty
  std::vector<std::string> capabilities;  // absent: empty
};
json::Outcome read_plugin_manifest(json::Value v, PluginManifest& out);

// What "doctor" prints: "checks" (absent: empty), each with a required "name" and "ok".
struct PluginDoctorCheck {
  std::string name;
  bool ok = false;
};
struct PluginDoctor {
  std::vector<PluginDoctorCheck> checks;
};
json::Outcome read_plugin_doctor(json::Value v, PluginDoctor& out);

// The capability a readable manifest describes; `executable` falls back to the probed path's file
// name (absent when that is not UTF-8), never the full path.
PluginCapability capability_from(PluginManifest manifest, const std::filesystem::path& probed);

// The manifest in a probe's standard output: nothing when it does not read or its name is blank.
std::optional<PluginManifest> manifest_in(std::string_view stdout_text);

// Whether a doctor's standard output passes the Blender check: the first check named "blender" is ok.
bool blender_check_passes(std::string_view stdout_text);

// Only the fablet tools plugin is held to the health rule.
bool needs_health_check(const PluginCapability& capability);

// Drops what needs Blender: the commands "render-set-plate" and "solve-set-lighting" and the
// capability "blender".
void withhold_blender(PluginCapability& capability);

}  // namespace node_lib::plugins
