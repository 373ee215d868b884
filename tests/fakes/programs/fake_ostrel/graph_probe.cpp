// "graph_probe": {MEMBERS} prints the graph worker's self-description as "graph worker probe --json"
// does: a complete record whose members MEMBERS replaces (a member set to null is left out), so a
// scenario names only what it changes.
#include "io.hpp"
#include "support/json_untyped.hpp"
#include "support/json_value.hpp"

#include <nlohmann/json.hpp>

namespace fake_ostrel {

void graph_probe(node_lib::json::Value members) {
  nlohmann::json record = {
      {"assignment_tokens", false},
      {"schema_version", 1},
      {"worker_version", "fake-worker 1.0.0"},
      {"contract_versions", {"graph.v1"}},
      {"data_policies", {"worker-own"}},
      {"platform", "macos"},
      {"architecture", "aarch64"},
      {"accelerator_backend", "metal"},
      {"memory_bytes", 68719476736ULL},
      {"system_memory_bytes", 68719476736ULL},
      {"logical_cpu_cores", 12},
      {"network_access", false},
      {"node_kinds", {"image.generate", "text.prompt"}},
      {"installed_model_ids", {"image-flux-schnell"}},
      {"providers", nlohmann::json::array()},
  };
  const nlohmann::json changes = node_lib::json::to_untyped(members);
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      record.erase(key);
    } else {
      record[key] = value;
    }
  }
  put_fd(1, record.dump() + "\n");
}

}  // namespace fake_ostrel
