// Records of the private graph jobs: the graph worker's capability report (read from the worker probe's
// output, passed on to the relay) and the results of a finished job (built by the node, written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace node_lib::protocol {

struct GraphProviderCapability {
  std::string id;
  std::string version;
  std::string catalog_sha256;
  std::vector<std::string> node_kinds;

  friend bool operator==(const GraphProviderCapability&, const GraphProviderCapability&) = default;
};

// What the runtime's graph worker says it is. The node interprets none of it; the worker probe only
// replaces data_policies, cached_asset_digests and catalog.
struct GraphWorkerCapabilities {
  bool assignment_tokens = false;
  std::uint32_t schema_version = 0;
  std::string worker_version;
  std::vector<std::string> contract_versions;
  std::vector<std::string> data_policies;  // not written when empty
  std::string platform;
  std::string architecture;
  std::string accelerator_backend;
  std::uint64_t memory_bytes = 0;
  std::uint64_t system_memory_bytes = 0;
  std::uint32_t logical_cpu_cores = 0;
  std::optional<std::int64_t> available_disk_bytes;
  bool network_access = false;
  std::vector<std::string> node_kinds;
  std::vector<std::string> installed_model_ids;
  std::vector<std::string> available_secret_names;  // not written when empty
  std::vector<std::string> cached_asset_digests;    // not written when empty
  std::vector<GraphProviderCapability> providers;
  // Absent means "not known"; a present JSON null is written as null.
  std::optional<nlohmann::json> catalog;

  friend bool operator==(const GraphWorkerCapabilities&, const GraphWorkerCapabilities&) = default;
};

// One output file of a graph job; size and digest come from the file itself.
struct GraphRunArtifact {
  std::string name;
  std::string kind;
  std::string path;  // relative to the job's run directory
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;

  friend bool operator==(const GraphRunArtifact&, const GraphRunArtifact&) = default;
};

// Byte counts and whole-millisecond durations of one graph job.
struct GraphExecutionMetrics {
  std::uint64_t bundle_bytes_downloaded = 0;
  std::uint64_t download_ms = 0;
  std::uint64_t execution_ms = 0;
  std::uint64_t upload_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t artifact_bytes_uploaded = 0;
  std::uint64_t artifact_parts_uploaded = 0;
  std::uint64_t artifact_bytes_reused = 0;
  std::uint64_t artifact_parts_reused = 0;

  friend bool operator==(const GraphExecutionMetrics&, const GraphExecutionMetrics&) = default;
};

// Reads what "graph worker probe --json" printed: exactly one JSON object, whitespace around it allowed.
// Every error carries " at line <l> column <c>".
Result<GraphWorkerCapabilities> decode_graph_worker_capabilities(std::string_view text);
json::Outcome read_graph_worker_capabilities(json::Value v, GraphWorkerCapabilities& out);
json::Outcome read_graph_provider_capability(json::Value v, GraphProviderCapability& out);

// Compact members in their fixed order. The worker record leaves out data_policies,
// available_secret_names and cached_asset_digests when empty, available_disk_bytes and catalog when
// absent; artifacts and metrics write every member.
void write_graph_worker_capabilities(json::ObjectWriter& o, const GraphWorkerCapabilities& c);
void write_graph_provider_capability(json::ObjectWriter& o, const GraphProviderCapability& p);
void write_graph_run_artifact(json::ObjectWriter& o, const GraphRunArtifact& a);
void write_graph_execution_metrics(json::ObjectWriter& o, const GraphExecutionMetrics& m);

// Untyped forms for run manifests and publication requests (members in ascending key order).
nlohmann::json graph_run_artifact_to_json(const GraphRunArtifact& artifact);
nlohmann::json graph_run_artifacts_to_json(const std::vector<GraphRunArtifact>& artifacts);

}  // namespace node_lib::protocol
