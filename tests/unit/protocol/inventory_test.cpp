/*
 * Fixes the exact JSON text of the inventory records: member order, which members vanish when
 * empty or absent, and the words and numbers behind the enum values. written() pairs a record with
 * its writer and the whole text is compared, so a moved, renamed or added member fails. One test
 * fills a capabilities record down through its nested records, another sets sparse and full
 * records side by side, and the last covers the enums. No record is read back.
 */
#include "protocol/inventory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/json_write.hpp"

namespace node_lib::protocol {
namespace {

// The writer object goes first and the record second, so a record's write function can be passed
// by name; a pair whose types do not match fails to compile.
template <class T, class F>
std::string written(const T& record, F write) {
  return json::write_object([&](json::ObjectWriter& o) { write(o, record); });
}

// The members not set here keep their defaults, which the expected text shows as false, 0 and
// empty lists.
GraphWorkerCapabilities minimal_worker() {
  GraphWorkerCapabilities w;
  w.schema_version = 1;
  w.worker_version = "0.9";
  w.contract_versions = {"graph.v1"};
  w.platform = "macos";
  w.architecture = "aarch64";
  w.accelerator_backend = "metal";
  w.memory_bytes = 1024;
  return w;
}

// models is not set here yet appears as [], and so do the empty capabilities of the plugin.
TEST(InventoryRecords, CapabilitiesWithEveryMember) {
  AgentCapabilities c;
  c.video_request_controls = 1;
  c.hosting = DeclaredHosting{HostingKind::runpod, HostingSource::owner_declared, "pod 7"};
  c.max_resolution = 2048;
  c.controlnet = true;
  c.lora = true;
  c.text_adapters = {{std::string(64, '0'), "llama-3"}};
  c.img2img = true;
  c.plugins = {{"upscale", "1.2.0", "/opt/upscale", "Upscales images", {"run"}, {}}};
  c.graph_worker = minimal_worker();
  // parakeet must come out twice: backends keeps order and repeats, as a list and not as a set.
  c.asr_streaming = AsrStreamingCapabilities{{1, 2}, {"pcm_s16le"}, 2, {AsrBackend::parakeet, AsrBackend::qwen, AsrBackend::parakeet}};
  EXPECT_EQ(written(c, write_agent_capabilities),
            R"({"video_request_controls":1,"hosting":{"kind":"runpod","source":"owner-declared","label":"pod 7"},)"
            R"("models":[],"max_resolution":2048,"controlnet":true,"lora":true,)"
            R"("text_adapters":[{"manifest_sha256":")" + std::string(64, '0') + R"(","base_model_id":"llama-3"}],)"
            R"("img2img":true,"plugins":[{"name":"upscale","version":"1.2.0","executable":"/opt/upscale",)"
            R"("description":"Upscales images","commands":["run"],"capabilities":[]}],)"
            R"("graph_worker":{"assignment_tokens":false,"schema_version":1,"worker_version":"0.9",)"
            R"("contract_versions":["graph.v1"],"platform":"macos","architecture":"aarch64","accelerator_backend":"metal",)"
            R"("memory_bytes":1024,"system_memory_bytes":0,"logical_cpu_cores":0,"network_access":false,)"
            R"("node_kinds":[],"installed_model_ids":[],"providers":[]},)"
            R"("asr_streaming":{"protocols":[1,2],"input_formats":["pcm_s16le"],"max_sessions":2,)"
            R"("backends":["parakeet","qwen","parakeet"]}})");
}

// An absent optional is left out, and a present one is written even when it is zero. For empty
// lists it depends on the member: models, installed_models and accelerators are written as [],
// while text_adapters, plugins and backends disappear.
TEST(InventoryRecords, OmittedWhenEmptyOrAbsent) {
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  AgentCapabilities bare;
  bare.models = {"m"};
  bare.max_resolution = 2048;
  bare.img2img = true;
  AgentTelemetry telemetry;
  telemetry.sampled_at = "2026-12-15T22:00:00.5Z";
  // JSON has no NaN or infinity, so these two members stay in the text with the value null instead
  // of making it unreadable.
  telemetry.cpu_load_percent = std::numeric_limits<double>::quiet_NaN();
  telemetry.battery_percent = std::numeric_limits<double>::infinity();
  telemetry.accelerator_utilization_percent = 50.0;
  telemetry.accelerator_memory_used_bytes = 0;
  telemetry.accelerator_memory_total_bytes = 18446744073709551615u;
  telemetry.low_power_mode = true;
  // Index 0 of the first accelerator is present and therefore written. The second has neither
  // memory size nor index, so its object holds backend and name alone.
  AgentSystemInfo system{"macos", "aarch64", "15.1", "studio", "Apple M2 Max", 12, 68719476736,
                         {{"metal", "Apple M2 Max", 68719476736, 0}, {"cuda", "RTX", std::nullopt, std::nullopt}}};
  // The texts are built together with the table, which leaves the loop plain strings to compare
  // whatever the record type was. In the row without accelerators, the last {} is an empty list
  // and the ones before it are absent optionals.
  const Case cases[] = {
      {"no adapters, no plugins: img2img follows lora", written(bare, write_agent_capabilities),
       R"({"models":["m"],"max_resolution":2048,"controlnet":false,"lora":false,"img2img":true})"},
      {"streaming without backends", written(AsrStreamingCapabilities{{}, {}, 0, {}}, write_asr_streaming_capabilities),
       R"({"protocols":[],"input_formats":[],"max_sessions":0})"},
      {"hosting without label", written(DeclaredHosting{HostingKind::runpod, HostingSource::owner_declared, std::nullopt}, write_declared_hosting),
       R"({"kind":"runpod","source":"owner-declared"})"},
      {"system with no accelerators", written(AgentSystemInfo{"macos", "aarch64", {}, {}, {}, {}, {}, {}}, write_agent_system_info),
       R"({"platform":"macos","architecture":"aarch64","accelerators":[]})"},
      {"system with everything", written(system, write_agent_system_info),
       R"({"platform":"macos","architecture":"aarch64","os_version":"15.1","hostname":"studio","cpu_model":"Apple M2 Max",)"
       R"("logical_cores":12,"memory_total_bytes":68719476736,"accelerators":[{"backend":"metal","name":"Apple M2 Max",)"
       R"("memory_total_bytes":68719476736,"index":0},{"backend":"cuda","name":"RTX"}]})"},
      {"runtime with nothing", written(AgentRuntimeInfo{}, write_agent_runtime_info), R"({"installed_models":[]})"},
      {"runtime reported", written(AgentRuntimeInfo{"1.4.0", {"a", "b"}, ModelInventoryStatus::reported, std::nullopt}, write_agent_runtime_info),
       R"({"ostrel_version":"1.4.0","installed_models":["a","b"],"inventory_status":"reported"})"},
      {"telemetry, non-finite as null", written(telemetry, write_agent_telemetry),
       R"({"sampled_at":"2026-12-15T22:00:00.5Z","cpu_load_percent":null,"accelerator_utilization_percent":50.0,)"
       R"("accelerator_memory_used_bytes":0,"accelerator_memory_total_bytes":18446744073709551615,)"
       R"("battery_percent":null,"low_power_mode":true})"},
      {"availability busy", written(AgentAvailability{"busy", "job-1", "relay"}, write_agent_availability),
       R"({"status":"busy","current_job_id":"job-1","source":"relay"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// The codes are checked beside the words, so reordering enumerators fails even though the words
// still match. The words follow no single pattern: owner_declared is written with a hyphen,
// version_output_empty keeps its underscores.
TEST(InventoryRecords, FixedValueSetsKeepTheirCodesAndWords) {
  EXPECT_EQ(static_cast<int>(HostingKind::unknown), 3);
  EXPECT_EQ(to_string(HostingKind::workstation), "workstation");
  EXPECT_EQ(to_string(HostingSource::owner_declared), "owner-declared");
  EXPECT_EQ(static_cast<int>(ModelInventoryStatus::failed), 3);
  EXPECT_EQ(to_string(ModelInventoryStatus::unavailable), "unavailable");
  EXPECT_EQ(static_cast<int>(RuntimeDiagnostic::inventory_commands_failed), 4);
  EXPECT_EQ(to_string(RuntimeDiagnostic::version_output_empty), "version_output_empty");
  EXPECT_EQ(to_string(AsrBackend::parakeet), "parakeet");
  EXPECT_EQ(asr_backend_from_string("qwen"), AsrBackend::qwen);
  // Matching respects case, and an unknown word gives an empty result rather than some default
  // backend.
  EXPECT_EQ(asr_backend_from_string("Qwen"), std::nullopt);
}

}  // namespace
}  // namespace node_lib::protocol
