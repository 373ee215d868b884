// How the node describes itself to the relay: capabilities, machine, runtime, capacity, availability and
// telemetry. Written only (inside "auth", "inventory_update", "availability_update" and "ping").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/asr_backend.hpp"
#include "protocol/graph_records.hpp"
#include "support/env.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace node_lib::protocol {

// Each enumerator needs a row in kHostingKinds, which gives it its word for both the writer and
// the environment lookup. A new kind also has to be added to the list in the kind error text in
// inventory.cpp.
enum class HostingKind : std::uint8_t { workstation, runpod, other, unknown };
enum class HostingSource : std::uint8_t { owner_declared };
// empty is a state of its own, apart from unavailable and failed, so a list without models need
// not be mistaken for a failed query.
enum class ModelInventoryStatus : std::uint8_t { reported, empty, unavailable, failed };
enum class RuntimeDiagnostic : std::uint8_t {
  ostrel_not_found,
  version_command_unavailable,
  version_command_failed,
  version_output_empty,
  inventory_commands_failed,
};

// The fixed strings of each set, in declaration order (also the writers of the fields that hold them).
inline constexpr json::Enumeration<HostingKind, 4> kHostingKinds{
    json::expect::kVariantIdentifier,
    {{{"workstation", HostingKind::workstation},
      {"runpod", HostingKind::runpod},
      {"other", HostingKind::other},
      {"unknown", HostingKind::unknown}}}};
// The written word has a hyphen where the enumerator has an underscore, so the word cannot be
// derived from the enumerator's name.
inline constexpr json::Enumeration<HostingSource, 1> kHostingSources{
    json::expect::kVariantIdentifier, {{{"owner-declared", HostingSource::owner_declared}}}};
inline constexpr json::Enumeration<ModelInventoryStatus, 4> kModelInventoryStatuses{
    json::expect::kVariantIdentifier,
    {{{"reported", ModelInventoryStatus::reported},
      {"empty", ModelInventoryStatus::empty},
      {"unavailable", ModelInventoryStatus::unavailable},
      {"failed", ModelInventoryStatus::failed}}}};
// A new diagnostic takes three changes together: the enumerator, its row here and the count in the
// template arguments.
inline constexpr json::Enumeration<RuntimeDiagnostic, 5> kRuntimeDiagnostics{
    json::expect::kVariantIdentifier,
    {{{"ostrel_not_found", RuntimeDiagnostic::ostrel_not_found},
      {"version_command_unavailable", RuntimeDiagnostic::version_command_unavailable},
      {"version_command_failed", RuntimeDiagnostic::version_command_failed},
      {"version_output_empty", RuntimeDiagnostic::version_output_empty},
      {"inventory_commands_failed", RuntimeDiagnostic::inventory_commands_failed}}}};

// These overloads use the same tables as the JSON writers, so a value reads the same in text and
// in a message.
constexpr std::string_view to_string(HostingKind v) { return kHostingKinds.name(v); }
constexpr std::string_view to_string(HostingSource v) { return kHostingSources.name(v); }
constexpr std::string_view to_string(ModelInventoryStatus v) { return kModelInventoryStatuses.name(v); }
constexpr std::string_view to_string(RuntimeDiagnostic v) { return kRuntimeDiagnostics.name(v); }

// As returned by declared_hosting_from_env, the kind is one the owner named. The default of
// unknown is a valid declared value too, so it does not mean that nothing was declared; an empty
// optional around the record does.
struct DeclaredHosting {
  HostingKind kind = HostingKind::unknown;
  HostingSource source = HostingSource::owner_declared;
  std::optional<std::string> label;  // trimmed, never empty when present

  friend bool operator==(const DeclaredHosting&, const DeclaredHosting&) = default;
};

struct TextAdapterCapability {
  std::string manifest_sha256;
  std::string base_model_id;

  friend bool operator==(const TextAdapterCapability&, const TextAdapterCapability&) = default;
};

// The name has no absent state. The three optional strings keep "not given" apart from an empty
// string, which is still written.
struct PluginCapability {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  std::optional<std::string> description;
  std::vector<std::string> commands;
  std::vector<std::string> capabilities;

  friend bool operator==(const PluginCapability&, const PluginCapability&) = default;
};

// A default record says 0 sessions, and that 0 is written, so max_sessions has to be filled in
// before the record is sent.
struct AsrStreamingCapabilities {
  std::vector<std::uint32_t> protocols;
  std::vector<std::string> input_formats;
  std::uint32_t max_sessions = 0;
  std::vector<AsrBackend> backends;  // not written when empty; order and repeats kept

  friend bool operator==(const AsrStreamingCapabilities&, const AsrStreamingCapabilities&) = default;
};

// Absence is shown in two ways: optional members have no value, and the lists marked below are
// dropped when empty. A reader of the message therefore cannot tell an empty plugin list from one
// that was never filled.
struct AgentCapabilities {
  // A set value of 0 is written; an unset one leaves the member out.
  std::optional<std::uint8_t> video_request_controls;
  std::optional<DeclaredHosting> hosting;
  std::vector<std::string> models;
  std::uint32_t max_resolution = 0;
  bool controlnet = false;
  bool lora = false;
  std::vector<TextAdapterCapability> text_adapters;  // not written when empty
  bool img2img = false;
  std::vector<PluginCapability> plugins;  // not written when empty
  // Held whole, as the worker probe produced it, and written with the writer from
  // graph_records.hpp.
  std::optional<GraphWorkerCapabilities> graph_worker;
  std::optional<AsrStreamingCapabilities> asr_streaming;

  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};

// Both numbers are optional so that an unknown memory size or index is not sent as 0, which for an
// index would name the first device.
struct AgentAcceleratorInfo {
  std::string backend;
  std::string name;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint32_t> index;

  friend bool operator==(const AgentAcceleratorInfo&, const AgentAcceleratorInfo&) = default;
};

// Platform and architecture are always written, even as empty strings; the other single facts may
// be missing one by one.
struct AgentSystemInfo {
  std::string platform;
  std::string architecture;
  std::optional<std::string> os_version;
  std::optional<std::string> hostname;
  std::optional<std::string> cpu_model;
  std::optional<std::uint32_t> logical_cores;
  std::optional<std::uint64_t> memory_total_bytes;
  // An empty list is still written, as a machine without known accelerators.
  std::vector<AgentAcceleratorInfo> accelerators;

  friend bool operator==(const AgentSystemInfo&, const AgentSystemInfo&) = default;
};

// installed_models alone does not say why it is empty; inventory_status and diagnostic carry that
// when they are set.
struct AgentRuntimeInfo {
  std::optional<std::string> ostrel_version;
  std::vector<std::string> installed_models;
  std::optional<ModelInventoryStatus> inventory_status;
  std::optional<RuntimeDiagnostic> diagnostic;

  friend bool operator==(const AgentRuntimeInfo&, const AgentRuntimeInfo&) = default;
};

// The defaults offer nothing: no jobs and no lease protocol. Both are written as they stand.
struct AgentCapacity {
  std::uint32_t max_concurrent_jobs = 0;
  bool lease_protocol = false;

  friend bool operator==(const AgentCapacity&, const AgentCapacity&) = default;
};

// Status is a plain string, so neither the type nor write_agent_availability enforces the two
// words; whoever fills the record must. Nor is current_job_id checked against the status.
struct AgentAvailability {
  std::string status;  // "busy" or "online"
  std::optional<std::string> current_job_id;
  std::string source;

  friend bool operator==(const AgentAvailability&, const AgentAvailability&) = default;
};

// One sample, in which each reading can be missing on its own. Used and total accelerator memory
// are separate optionals, so code that forms a ratio must check both, and also that the total is
// not 0.
struct AgentTelemetry {
  std::string sampled_at;  // RFC 3339, UTC
  std::optional<double> cpu_load_percent;
  std::optional<std::uint64_t> memory_available_bytes;
  std::optional<double> accelerator_utilization_percent;
  std::optional<std::uint64_t> accelerator_memory_used_bytes;
  std::optional<std::uint64_t> accelerator_memory_total_bytes;
  std::optional<std::string> power_source;  // "ac", "battery" or "unknown"
  std::optional<double> battery_percent;
  // Three states: on, off and not known. Testing the optional itself asks whether it is known, not
  // whether the mode is on.
  std::optional<bool> low_power_mode;
  std::optional<std::string> thermal_state;

  friend bool operator==(const AgentTelemetry&, const AgentTelemetry&) = default;
};

// Compact members of each record in their fixed order; absent optionals left out, and text_adapters,
// plugins and backends left out when empty.
void write_agent_capabilities(json::ObjectWriter& o, const AgentCapabilities& c);
// Like the other writers here, it adds members to the object the caller has opened, so it can
// serve as the element or member writer of a larger record.
void write_declared_hosting(json::ObjectWriter& o, const DeclaredHosting& h);
void write_text_adapter_capability(json::ObjectWriter& o, const TextAdapterCapability& t);
void write_plugin_capability(json::ObjectWriter& o, const PluginCapability& p);
void write_asr_streaming_capabilities(json::ObjectWriter& o, const AsrStreamingCapabilities& a);
void write_agent_system_info(json::ObjectWriter& o, const AgentSystemInfo& s);
// write_agent_system_info calls this once for each entry of its accelerators list.
void write_agent_accelerator_info(json::ObjectWriter& o, const AgentAcceleratorInfo& a);
void write_agent_runtime_info(json::ObjectWriter& o, const AgentRuntimeInfo& r);
void write_agent_capacity(json::ObjectWriter& o, const AgentCapacity& c);
void write_agent_availability(json::ObjectWriter& o, const AgentAvailability& a);
void write_agent_telemetry(json::ObjectWriter& o, const AgentTelemetry& t);

// The owner-declared hosting from OSTREL_NODE_HOSTING_KIND and OSTREL_NODE_HOSTING_LABEL in `env`:
// nothing when both are blank, else the declaration, or an error text naming the bad variable (the
// kind wins).
Result<std::optional<DeclaredHosting>> declared_hosting_from_env(const env::Env& env = env::Env::process());

}  // namespace node_lib::protocol
