// The body of the page's "discover models" command: the runtime's installed models and the
// capability models it can serve, for the settings page to show and keep.
#pragma once

#include "runtime/runtime.hpp"
#include "support/executor.hpp"

#include <string>
#include <vector>

namespace node_lib::json {
class ObjectWriter;
}

namespace node_lib::lib {

struct ModelDiscovery {
  std::vector<std::string> installed_models;   // "installedModels"
  std::vector<std::string> capability_models;  // "capabilityModels"

  friend bool operator==(const ModelDiscovery&, const ModelDiscovery&) = default;
};

// Keys "installedModels", then "capabilityModels".
void write_model_discovery(json::ObjectWriter& o, const ModelDiscovery& d);
// The compact JSON object.
std::string to_json(const ModelDiscovery& d);

// Installed models, then the installed capability models extended by the help probes, one runtime
// command after another. Never fails and has no time-out of its own: it answers when the runtime has
// answered every command.
async::Awaitable<ModelDiscovery> discover_models(runtime::Runtime runtime);

}  // namespace node_lib::lib
