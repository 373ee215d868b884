// Readers of what plugins print (manifest, health report) and of the private plugin registry: every
// input either reads or is refused, and what reads keeps the rules the discovery relies on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/discovery.hpp"
#include "support/trim.hpp"

namespace {

using namespace node_lib;
using namespace node_lib::plugins;

void check_manifest(std::string_view text) {
  auto manifest = manifest_in(text);
  if (!manifest) return;
  if (text::trim_unicode(manifest->name).empty()) __builtin_trap();
  PluginCapability c = capability_from(*manifest, "/x/ostrel-fablet-tools");
  if (c.name != manifest->name || c.commands.size() != manifest->commands.size()) __builtin_trap();
  withhold_blender(c);
  for (const auto& command : c.commands)
    if (command == "render-set-plate" || command == "solve-set-lighting") __builtin_trap();
  if (std::find(c.capabilities.begin(), c.capabilities.end(), "blender") != c.capabilities.end()) __builtin_trap();
}

void check_registry(std::string_view text) {
  auto registry = json::decode<PrivatePluginRegistry>(text, read_private_plugin_registry, json::Positions::omit);
  if (!registry) return;
  for (const auto& path : private_plugin_paths_from(*registry))
    if (!path.is_absolute()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_manifest(text);
  (void)blender_check_passes(text);
  check_registry(text);
  return 0;
}
