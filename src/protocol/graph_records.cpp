// Reading the graph worker's capability report and writing the graph records.
#include "protocol/graph_records.hpp"

#include <string>
#include <vector>

namespace node_lib::protocol {

using Strings = std::vector<std::string>;

// The results of the single member reads are not looked at here; finish() hands back the outcome
// for the whole object. All four members are required, so an entry that lacks node_kinds is
// refused, while the content of the strings is not checked here.
json::Outcome read_graph_provider_capability(json::Value v, GraphProviderCapability& out) {
  json::ObjectReader r(v, "struct GraphProviderCapability");
  r.required("id", out.id);
  r.required("version", out.version);
  r.required("catalog_sha256", out.catalog_sha256);
  r.required("node_kinds", out.node_kinds);
  return r.finish();
}

// A report must carry the required members. The defaulted ones may be missing and then take the
// values a fresh GraphWorkerCapabilities already has. What is read here is later written out
// again, so a new member also needs a line in write_graph_worker_capabilities or it is dropped on
// the way.
json::Outcome read_graph_worker_capabilities(json::Value v, GraphWorkerCapabilities& out) {
  json::ObjectReader r(v, "struct GraphWorkerCapabilities");
  r.defaulted("assignment_tokens", out.assignment_tokens, false);
  r.required("schema_version", out.schema_version);
  r.required("worker_version", out.worker_version);
  r.required("contract_versions", out.contract_versions);
  r.defaulted("data_policies", out.data_policies, Strings{});
  r.required("platform", out.platform);
  r.required("architecture", out.architecture);
  r.required("accelerator_backend", out.accelerator_backend);
  r.required("memory_bytes", out.memory_bytes);
  // A missing amount becomes 0, so later code cannot tell it from a reported 0.
  // available_disk_bytes below keeps the two apart by staying empty.
  r.defaulted("system_memory_bytes", out.system_memory_bytes, std::uint64_t{0});
  r.defaulted("logical_cpu_cores", out.logical_cpu_cores, std::uint32_t{0});
  r.optional("available_disk_bytes", out.available_disk_bytes);
  r.defaulted("network_access", out.network_access, false);
  r.required("node_kinds", out.node_kinds);
  r.required("installed_model_ids", out.installed_model_ids);
  r.defaulted("available_secret_names", out.available_secret_names, Strings{});
  r.defaulted("cached_asset_digests", out.cached_asset_digests, Strings{});
  // Each element goes through read_graph_provider_capability, so its four required members apply
  // to every provider listed. A report without the list reads as having no providers.
  r.defaulted("providers", out.providers, std::vector<GraphProviderCapability>{}, read_graph_provider_capability);
  r.optional("catalog", out.catalog);
  return r.finish();
}

// Positions::append selects the error form with line and column that the header promises to
// callers.
Result<GraphWorkerCapabilities> decode_graph_worker_capabilities(std::string_view text) {
  return json::decode<GraphWorkerCapabilities>(text, read_graph_worker_capabilities, json::Positions::append);
}

void write_graph_provider_capability(json::ObjectWriter& o, const GraphProviderCapability& p) {
  o.field("id", p.id).field("version", p.version).field("catalog_sha256", p.catalog_sha256);
  o.field("node_kinds", p.node_kinds);
}

void write_graph_worker_capabilities(json::ObjectWriter& o, const GraphWorkerCapabilities& c) {
  o.field("assignment_tokens", c.assignment_tokens);
  o.field("schema_version", c.schema_version);
  o.field("worker_version", c.worker_version);
  o.field("contract_versions", c.contract_versions);
  // An omitted empty list comes back as empty through the defaulted read of the same name, so
  // leaving it out loses nothing. The same holds for the two other nonempty lists below.
  o.nonempty("data_policies", c.data_policies);
  o.field("platform", c.platform);
  o.field("architecture", c.architecture);
  o.field("accelerator_backend", c.accelerator_backend);
  o.field("memory_bytes", c.memory_bytes);
  o.field("system_memory_bytes", c.system_memory_bytes);
  o.field("logical_cpu_cores", c.logical_cpu_cores);
  o.field("available_disk_bytes", c.available_disk_bytes);
  o.field("network_access", c.network_access);
  o.field("node_kinds", c.node_kinds);
  o.field("installed_model_ids", c.installed_model_ids);
  o.nonempty("available_secret_names", c.available_secret_names);
  o.nonempty("cached_asset_digests", c.cached_asset_digests);
  // Written even when there are no providers, unlike the nonempty lists around it.
  o.field("providers", c.providers, write_graph_provider_capability);
  o.field("catalog", c.catalog);
}

void write_graph_run_artifact(json::ObjectWriter& o, const GraphRunArtifact& a) {
  o.field("name", a.name).field("kind", a.kind).field("path", a.path);
  o.field("content_type", a.content_type).field("size_bytes", a.size_bytes).field("sha256", a.sha256);
}

// All members are plain numbers, so a stage that did nothing still appears, with 0.
void write_graph_execution_metrics(json::ObjectWriter& o, const GraphExecutionMetrics& m) {
  o.field("bundle_bytes_downloaded", m.bundle_bytes_downloaded);
  o.field("download_ms", m.download_ms);
  o.field("execution_ms", m.execution_ms);
  o.field("upload_ms", m.upload_ms);
  o.field("total_ms", m.total_ms);
  o.field("artifact_bytes_uploaded", m.artifact_bytes_uploaded);
  o.field("artifact_parts_uploaded", m.artifact_parts_uploaded);
  o.field("artifact_bytes_reused", m.artifact_bytes_reused);
  o.field("artifact_parts_reused", m.artifact_parts_reused);
}

// The key order comes from nlohmann::json, whose default object sorts its keys, and not from the
// assignments: content_type, kind, name, path, sha256, size_bytes. write_graph_run_artifact gives
// the same members but starts with name.
nlohmann::json graph_run_artifact_to_json(const GraphRunArtifact& a) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = a.name;
  out["kind"] = a.kind;
  out["path"] = a.path;
  out["content_type"] = a.content_type;
  out["size_bytes"] = a.size_bytes;
  out["sha256"] = a.sha256;
  return out;
}

nlohmann::json graph_run_artifacts_to_json(const std::vector<GraphRunArtifact>& artifacts) {
  // Starting from array() makes an empty artifact list come out as []; a default-constructed json
  // would stay null.
  nlohmann::json out = nlohmann::json::array();
  for (const GraphRunArtifact& a : artifacts) out.push_back(graph_run_artifact_to_json(a));
  return out;
}

}  // namespace node_lib::protocol
