/*
 * Gathers the two model lists by querying the runtime step by step and writes them as JSON, with
 * one field writer serving both the standalone object and any larger object that embeds it.
 */
#include "runtime/model_discovery.hpp"

#include "runtime/model_inventory.hpp"
#include "support/json_write.hpp"

namespace node_lib::lib {

void write_model_discovery(json::ObjectWriter& o, const ModelDiscovery& d) {
  o.field("installedModels", d.installed_models).field("capabilityModels", d.capability_models);
}

std::string to_json(const ModelDiscovery& d) {
  return json::write_object([&](json::ObjectWriter& o) { write_model_discovery(o, d); });
}

async::Awaitable<ModelDiscovery> discover_models(runtime::Runtime runtime) {
  ModelDiscovery d;
  d.installed_models = co_await ostrel::installed_models(runtime);
  auto capability = co_await ostrel::installed_capability_models(runtime);
  // Last use of `runtime`, hence the move; the two calls above took it unmoved.
  d.capability_models = co_await ostrel::capability_models_from(std::move(runtime), std::move(capability));
  co_return d;
}

}  // namespace node_lib::lib
