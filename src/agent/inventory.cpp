#include "agent/inventory.hpp"

#include <utility>

#include "core/config.hpp"
#include "platform/system_tools.hpp"
#include "plugins/native_video.hpp"

namespace node_lib::agent {

NodeInventory fallback_inventory(const std::vector<std::string>& models, const InventorySources& sources) {
  NodeInventory inv;
  auto& caps = inv.capabilities;
  caps.models = config::clean_model_list(models);
  // Invalid hosting variables count as no declaration, and are reported nowhere.
  if (auto hosting = protocol::declared_hosting_from_env(sources.env); hosting && *hosting) {
    caps.hosting = std::move(**hosting);
  }
  caps.plugins = {native_video::capability()};
  caps.max_resolution = 2048;
  caps.controlnet = true;
  caps.lora = false;
  caps.img2img = true;

  inv.system.platform = "macos";
  inv.system.architecture = "aarch64";
  inv.system.hostname = sources.host_name ? sources.host_name() : platform::host_name();
  inv.system.logical_cores =
      sources.logical_processors ? sources.logical_processors() : platform::available_processors();

  inv.runtime.inventory_status = protocol::ModelInventoryStatus::failed;
  inv.runtime.diagnostic = protocol::RuntimeDiagnostic::inventory_commands_failed;

  inv.capacity.max_concurrent_jobs = 1;
  inv.capacity.lease_protocol = true;
  return inv;
}

namespace {
async::Awaitable<NodeInventory> collect_fallback(InventorySources sources, runtime::Runtime,
                                                 std::vector<std::string> models) {
  co_return fallback_inventory(models, sources);
}
}  // namespace

InventoryCollector fallback_collector(InventorySources sources) {
  return [sources](runtime::Runtime runtime, std::vector<std::string> models) {
    return collect_fallback(sources, std::move(runtime), std::move(models));
  };
}

protocol::AgentMessage::InventoryUpdate inventory_update(NodeInventory inventory) {
  return {std::move(inventory.capabilities), std::move(inventory.system), std::move(inventory.runtime),
          std::move(inventory.capacity)};
}

}  // namespace node_lib::agent
