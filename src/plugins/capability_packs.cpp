/*
 * Keeps the fixed catalogue of capability packs and works out how each one stands on this machine.
 * A pack is a set of commands that one plugin must offer. Plugin discovery runs once per query;
 * its result is then matched against every catalogue row by plugin name and command names, and the
 * outcome can be written as JSON.
 */
#include "plugins/capability_packs.hpp"

#include "plugins/native_video.hpp"
#include "plugins/probe.hpp"

#include <algorithm>
#include <utility>

#ifndef NODE_PLUGIN_PACKAGE_SOURCE
#error "NODE_PLUGIN_PACKAGE_SOURCE (the plugin packages' git repository) is set by the build"
#endif

namespace node_lib::plugins {

// A pip requirement for one package inside a git repository, taken from the main branch. For a
// plugin "x" it ends in "@main#subdirectory=packages/x".
std::string install_source_for(std::string_view package_source, std::string_view plugin) {
  return "git+" + std::string(package_source) + "@main#subdirectory=packages/" + std::string(plugin);
}

std::string_view plugin_package_source() { return NODE_PLUGIN_PACKAGE_SOURCE; }

const std::vector<ManagedCapabilityPack>& managed_capability_packs() {
  // Built on the first call, which the language makes safe across threads, and never changed, so
  // references and pointers to its rows stay valid until static objects are destroyed at exit.
  static const std::vector<ManagedCapabilityPack> catalogue = [] {
    const std::string_view source = plugin_package_source();
    const std::string fablet(kFabletToolsPlugin);
    const std::string vfx(kVfxToolsPlugin);
    // Two rows may name the same plugin, as the first two do: both then count as installed
    // together, but each is ready only when its own commands are there. The last row has no
    // install source and is marked not installable.
    return std::vector<ManagedCapabilityPack>{
        {"fablet-tools", fablet, "Fablet tools",
         "Production prep, story, world, performance, finishing, and deterministic USD set bundles.",
         {"character-knockout", "reference-pack", "continuity-check", "shot-kit", "storyboard-repair", "edit-doctor",
          "actor-voice-kit", "location-plates", "style-lock", "delivery-prep", "build-set-proxy"},
         install_source_for(source, fablet), true},
        {"blender-sets", fablet, "Blender sets",
         "Local lighting solves, editable .blend scenes, and per-camera set plates.",
         {"solve-set-lighting", "render-set-plate"}, install_source_for(source, fablet), true},
        {vfx, vfx, "VFX", "Roto, tracking, keying, cleanup, depth, relighting, geometry, and 3D reconstruction.",
         {"roto", "matte-refine", "track-export", "key", "shot-qc", "inbetween", "turntable", "character-sheet",
          "pose-sequence", "motion-pass", "clean-plate", "set-extension", "restore", "depth-normal", "relight",
          "video-depth", "multiview-geometry", "image-to-3d", "multiview-image-to-3d"},
         install_source_for(source, vfx), true},
        {std::string(native_video::kPluginName), std::string(native_video::kPluginName), "Subject video",
         "Native mask preparation and SCAIL-2 motion transfer.",
         {"preview_subject_masks", "prepare_subject_masks", "generate_subject_video"}, std::nullopt, false},
    };
  }();
  return catalogue;
}

// Exact, case-sensitive match; null for an unknown id. The row belongs to the catalogue and must
// not be freed.
const ManagedCapabilityPack* find_managed_pack(std::string_view id) {
  for (const ManagedCapabilityPack& row : managed_capability_packs())
    if (row.id == id) return &row;
  return nullptr;
}

// Keeps the catalogue's order and ignores extra commands. If "solve-set-lighting" and
// "render-set-plate" are required and only the first is offered, the result is "render-set-plate";
// with no commands at all, it is the whole required list.
std::vector<std::string> missing_commands(const ManagedCapabilityPack& row, const std::vector<std::string>& commands) {
  std::vector<std::string> missing;
  for (const std::string& required : row.required_commands)
    if (std::find(commands.begin(), commands.end(), required) == commands.end()) missing.push_back(required);
  return missing;
}

CapabilityPack capability_pack(const ManagedCapabilityPack& row, const std::vector<PluginCapability>& plugins) {
  const auto plugin = std::find_if(plugins.begin(), plugins.end(),
                                   [&](const PluginCapability& p) { return p.name == row.plugin; });
  CapabilityPack pack;
  pack.id = row.id;
  pack.title = row.title;
  pack.description = row.description;
  pack.installable = row.installable;
  if (plugin != plugins.end()) {
    pack.installed = true;
    pack.version = plugin->version;
    pack.commands = plugin->commands;
  }
  // For a plugin that was not found the command list is still empty, so everything required is
  // reported missing.
  pack.missing_commands = missing_commands(row, pack.commands);
  // The installed test matters for a row that requires no commands: it has nothing missing even
  // without its plugin.
  pack.ready = pack.installed && pack.missing_commands.empty();
  return pack;
}

void write_capability_pack(json::ObjectWriter& o, const CapabilityPack& pack) {
  o.field("id", pack.id).field("title", pack.title).field("description", pack.description);
  // The version is written through the nullable form because a pack whose plugin was not found has
  // none.
  o.nullable("version", pack.version);
  o.field("installed", pack.installed).field("ready", pack.ready).field("installable", pack.installable);
  o.field("commands", pack.commands).field("missingCommands", pack.missing_commands);
}

std::string write_capability_packs(const std::vector<CapabilityPack>& packs) {
  return json::write_array(packs, write_capability_pack);
}

Awaitable<std::vector<CapabilityPack>> capability_packs(PluginSearch search) {
  std::vector<PluginCapability> plugins = co_await discover_plugins(std::move(search));
  std::vector<CapabilityPack> packs;
  // One entry per row, in catalogue order, whether or not its plugin was found.
  for (const ManagedCapabilityPack& row : managed_capability_packs()) packs.push_back(capability_pack(row, plugins));
  co_return packs;
}

}  // namespace node_lib::plugins
