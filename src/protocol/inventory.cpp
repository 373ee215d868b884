// Inventory and status records: their compact JSON forms, and the owner-declared hosting read from the
// environment.
#include "protocol/inventory.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/utf8.hpp"
#include "support/trim.hpp"

namespace node_lib::protocol {

// The two enumerations are written as words through their tables, so HostingSource::owner_declared
// becomes "owner-declared". An absent label leaves no member behind.
void write_declared_hosting(json::ObjectWriter& o, const DeclaredHosting& h) {
  o.field("kind", h.kind, kHostingKinds).field("source", h.source, kHostingSources).field("label", h.label);
}

void write_text_adapter_capability(json::ObjectWriter& o, const TextAdapterCapability& t) {
  o.field("manifest_sha256", t.manifest_sha256).field("base_model_id", t.base_model_id);
}

// A plugin without commands or capabilities still gets both lists, empty; the three optional
// strings vanish when absent.
void write_plugin_capability(json::ObjectWriter& o, const PluginCapability& p) {
  o.field("name", p.name).field("version", p.version).field("executable", p.executable);
  o.field("description", p.description).field("commands", p.commands).field("capabilities", p.capabilities);
}

// Protocols and formats go out as they are, while each backend is turned into its word by
// kAsrBackends, for example auto_ into "auto".
void write_asr_streaming_capabilities(json::ObjectWriter& o, const AsrStreamingCapabilities& a) {
  o.field("protocols", a.protocols).field("input_formats", a.input_formats).field("max_sessions", a.max_sessions);
  o.nonempty("backends", a.backends, kAsrBackends);
}

// Nested records are filled by the writer passed as the third argument, so a change to one of
// those writers also changes this output. The models list is written even when empty, unlike
// text_adapters and plugins.
void write_agent_capabilities(json::ObjectWriter& o, const AgentCapabilities& c) {
  o.field("video_request_controls", c.video_request_controls);
  o.field("hosting", c.hosting, write_declared_hosting);
  o.field("models", c.models);
  o.field("max_resolution", c.max_resolution);
  o.field("controlnet", c.controlnet);
  o.field("lora", c.lora);
  o.nonempty("text_adapters", c.text_adapters, write_text_adapter_capability);
  o.field("img2img", c.img2img);
  o.nonempty("plugins", c.plugins, write_plugin_capability);
  o.field("graph_worker", c.graph_worker, write_graph_worker_capabilities);
  o.field("asr_streaming", c.asr_streaming, write_asr_streaming_capabilities);
}

void write_agent_accelerator_info(json::ObjectWriter& o, const AgentAcceleratorInfo& a) {
  o.field("backend", a.backend).field("name", a.name).field("memory_total_bytes", a.memory_total_bytes);
  o.field("index", a.index);
}

void write_agent_system_info(json::ObjectWriter& o, const AgentSystemInfo& s) {
  o.field("platform", s.platform).field("architecture", s.architecture).field("os_version", s.os_version);
  o.field("hostname", s.hostname).field("cpu_model", s.cpu_model).field("logical_cores", s.logical_cores);
  o.field("memory_total_bytes", s.memory_total_bytes);
  o.field("accelerators", s.accelerators, write_agent_accelerator_info);
}

// Status and diagnostic are optional independently of each other; this writer does not check that
// they fit together.
void write_agent_runtime_info(json::ObjectWriter& o, const AgentRuntimeInfo& r) {
  o.field("ostrel_version", r.ostrel_version).field("installed_models", r.installed_models);
  o.field("inventory_status", r.inventory_status, kModelInventoryStatuses);
  o.field("diagnostic", r.diagnostic, kRuntimeDiagnostics);
}

void write_agent_capacity(json::ObjectWriter& o, const AgentCapacity& c) {
  o.field("max_concurrent_jobs", c.max_concurrent_jobs).field("lease_protocol", c.lease_protocol);
}

void write_agent_availability(json::ObjectWriter& o, const AgentAvailability& a) {
  o.field("status", a.status).field("current_job_id", a.current_job_id).field("source", a.source);
}

// A reading that could not be taken is left out rather than sent as 0, which would look like a
// real measurement.
void write_agent_telemetry(json::ObjectWriter& o, const AgentTelemetry& t) {
  o.field("sampled_at", t.sampled_at);
  o.field("cpu_load_percent", t.cpu_load_percent);
  o.field("memory_available_bytes", t.memory_available_bytes);
  o.field("accelerator_utilization_percent", t.accelerator_utilization_percent);
  o.field("accelerator_memory_used_bytes", t.accelerator_memory_used_bytes);
  o.field("accelerator_memory_total_bytes", t.accelerator_memory_total_bytes);
  o.field("power_source", t.power_source);
  o.field("battery_percent", t.battery_percent);
  o.field("low_power_mode", t.low_power_mode);
  o.field("thermal_state", t.thermal_state);
}

namespace {

constexpr std::string_view kKindError = "OSTREL_NODE_HOSTING_KIND must be workstation, runpod, other, or unknown";
constexpr std::string_view kLabelError =
    "OSTREL_NODE_HOSTING_LABEL must be at most 80 characters without control characters";
// Counted in Unicode scalar values, not bytes: a label of 80 "é" takes 160 bytes in UTF-8 and
// still fits.
constexpr std::size_t kMaxLabelChars = 80;

// Covers 0x00 to 0x1F, and 0x7F to 0x9F. The space (0x20) and the no-break space (0xA0) lie just
// outside and pass.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The variable's value as trimmed scalar values; unset or malformed UTF-8 reads as empty.
std::u32string read_trimmed(const env::Env& env, std::string_view name) {
  const std::optional<std::string> raw = env.get(name);
  // The decoded text is dropped here; this call just makes sure that trim_unicode receives
  // well-formed UTF-8.
  if (!raw || !text::decode_utf8(*raw)) return {};
  return text::decode_utf8(text::trim_unicode(*raw)).value_or(std::u32string());
}

}  // namespace

// Example: kind " runpod " with a blank label gives runpod without a label. A blank kind with
// label "Desk" gives the kind error, because a label alone declares nothing.
Result<std::optional<DeclaredHosting>> declared_hosting_from_env(const env::Env& env) {
  const std::u32string kind = read_trimmed(env, "OSTREL_NODE_HOSTING_KIND");
  const std::u32string label = read_trimmed(env, "OSTREL_NODE_HOSTING_LABEL");
  // Must come before the lookup: a blank kind is not in the table, so a node with neither variable
  // set would otherwise get an error instead of no declaration.
  if (kind.empty() && label.empty()) return std::optional<DeclaredHosting>();

  // The kind is checked first: its error wins over the label's.
  const std::optional<HostingKind> matched = kHostingKinds.find(text::encode_utf8(kind));
  // Also reached when the kind is blank or malformed UTF-8 but a label is given, since both read
  // as the empty string.
  if (!matched) return make_error(std::string(kKindError));
  if (label.size() > kMaxLabelChars) return make_error(std::string(kLabelError));
  // Trimming leaves the inside of the label alone, so a tab or line break between two words is
  // caught here.
  for (char32_t c : label) {
    if (is_control(c)) return make_error(std::string(kLabelError));
  }

  DeclaredHosting hosting;
  hosting.kind = *matched;
  hosting.source = HostingSource::owner_declared;
  // Keeps the rule that a present label is never empty; a blank one stays absent and is not
  // written.
  if (!label.empty()) hosting.label = text::encode_utf8(label);
  return std::optional<DeclaredHosting>(std::move(hosting));
}

}  // namespace node_lib::protocol
