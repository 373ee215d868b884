#include "agent/inventory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "protocol/agent_message.hpp"
#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

InventorySources machine(std::map<std::string, std::string, std::less<>> vars = {},
                         std::optional<std::string> host = "studio.local",
                         std::optional<std::uint32_t> cores = 10) {
  InventorySources s;
  s.env = env::Env::from(std::move(vars));
  s.host_name = [host] { return host; };
  s.logical_processors = [cores] { return cores; };
  return s;
}

std::string auth_json(const NodeInventory& inv) {
  protocol::AgentMessage::Auth auth;
  auth.device_id = "dev-1";
  auth.device_name = "Studio";
  auth.version = "0.2.24";
  auth.capabilities = inv.capabilities;
  auth.system = inv.system;
  auth.runtime = inv.runtime;
  auth.capacity = inv.capacity;
  auth.availability = protocol::AgentAvailability{"online", std::nullopt, "node"};
  return protocol::encode_agent_message(auth);
}

TEST(FallbackInventory, IsTheConfigurationOnlyAnnouncement) {
  const NodeInventory inv = fallback_inventory({" sdxl", "", "flux ", "   ", "sdxl", "Flux", "flux"}, machine());
  EXPECT_EQ(auth_json(inv),
            R"({"type":"auth","device_id":"dev-1","device_name":"Studio","version":"0.2.24",)"
            R"("capabilities":{"models":["Flux","flux","sdxl"],"max_resolution":2048,"controlnet":true,)"
            R"("lora":false,"img2img":true,"plugins":[{"name":"ostrel-subject-video","version":"0.2.24",)"
            R"("description":"Native ostrel subject masking and motion transfer",)"
            R"("commands":["preview_subject_masks","prepare_subject_masks","generate_subject_video"],)"
            R"("capabilities":["preview_subject_masks","prepare_subject_masks","generate_subject_video",)"
            R"("vision-segment-sam31","video-scail2-14b-mlx"]}]},)"
            R"("system":{"platform":"macos","architecture":"aarch64","hostname":"studio.local","logical_cores":10,)"
            R"("accelerators":[]},)"
            R"("runtime":{"installed_models":[],"inventory_status":"failed","diagnostic":"inventory_commands_failed"},)"
            R"("capacity":{"max_concurrent_jobs":1,"lease_protocol":true},)"
            R"("availability":{"status":"online","source":"node"}})");
}

TEST(FallbackInventory, HostingAndMachineFactsAsTheyCome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<protocol::DeclaredHosting> hosting;
    std::optional<std::string> host;
    std::optional<std::uint32_t> cores;
  };
  const Case cases[] = {
      {"no declaration", {}, std::nullopt, "h", 4},
      {"declared", {{"OSTREL_NODE_HOSTING_KIND", "runpod"}, {"OSTREL_NODE_HOSTING_LABEL", " pod 7 "}},
       protocol::DeclaredHosting{protocol::HostingKind::runpod, protocol::HostingSource::owner_declared, "pod 7"},
       "h", 4},
      {"invalid kind: none, silently", {{"OSTREL_NODE_HOSTING_KIND", "cloud"}}, std::nullopt, "h", 4},
      {"no host name, no processor count", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeInventory inv = fallback_inventory({}, machine(c.vars, c.host, c.cores));
    EXPECT_EQ(inv.capabilities.hosting, c.hosting);
    EXPECT_EQ(inv.system.hostname, c.host);
    EXPECT_EQ(inv.system.logical_cores, c.cores);
    EXPECT_TRUE(inv.capabilities.models.empty());
    EXPECT_FALSE(inv.capabilities.video_request_controls);
    EXPECT_FALSE(inv.capabilities.graph_worker);
    EXPECT_FALSE(inv.capabilities.asr_streaming);
  }
}

TEST(FallbackInventory, TheDefaultCollectorGivesTheSameInventory) {
  const InventorySources sources = machine();
  const InventoryCollector collect = fallback_collector(sources);
  const auto got = node_test::run_async(collect(runtime::Runtime::pinned("/nonexistent/ostrel"), {"b", "a"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fallback_inventory({"a", "b"}, sources));
}

}  // namespace
}  // namespace node_lib::agent
