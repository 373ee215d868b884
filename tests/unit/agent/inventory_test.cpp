/*
 * Checks the inventory a node announces about itself, built in two ways. The first needs only
 * configured model ids and machine facts. The second starts from that result and lets the answers
 * of several probes replace parts of it. The machine facts are fixed values, and the runtime,
 * plugin and system tools are fakes set up in a test directory. Results are compared mostly as
 * encoded messages, so field order and omitted fields count too. The last tests let one probe hang
 * and check that its child process is killed.
 */
#include "agent/inventory.hpp"

#include "plugins/native_video.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "fakes/fake_plugin.hpp"
#include "fakes/fake_tools.hpp"
#include "protocol/agent_message.hpp"
#include "runtime/text_adapters.hpp"
#include "testing/async_test.hpp"
#include "testing/fake_runtime_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/text_adapter_fixture.hpp"

namespace node_lib::agent {
namespace {

// The lambdas capture copies, so the returned sources stay valid after the arguments are gone.
// Passing std::nullopt for the host or the core count stands for a machine that cannot tell, which
// is different from an empty name or zero.
InventorySources machine(std::map<std::string, std::string, std::less<>> vars = {},
                         std::optional<std::string> host = "studio.local",
                         std::optional<std::uint32_t> cores = 10) {
  InventorySources s;
  s.env = env::Env::from(std::move(vars));
  s.host_name = [host] { return host; };
  s.logical_processors = [cores] { return cores; };
  return s;
}

// Wraps an inventory in an auth message with fixed identity fields, so that a test can compare the
// text that goes on the wire. Only the four parts copied from inv vary between calls.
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
  // Seven configured entries become three: " sdxl" and "flux " are trimmed, the blank ones dropped
  // and repeats merged. Case is kept, so "Flux" and "flux" are two ids, and the byte order of the
  // sort puts the capital first.
  const NodeInventory inv = fallback_inventory({" sdxl", "", "flux ", "   ", "sdxl", "Flux", "flux"}, machine());
  // The comparison is on text, so it also pins what is absent: no hosting, video_request_controls,
  // graph_worker or asr_streaming appears when nothing was probed. The runtime part says "failed"
  // with a diagnostic rather than passing off the empty model list as a report.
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
  // A declared label is trimmed, " pod 7 " to "pod 7". A kind that is not recognised drops the
  // whole declaration while the rest of the inventory is built as usual. Missing machine facts
  // stay empty and get no substitute value.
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
    // These three are set by the full inventory only, whatever the hosting or machine facts are.
    EXPECT_FALSE(inv.capabilities.video_request_controls);
    EXPECT_FALSE(inv.capabilities.graph_worker);
    EXPECT_FALSE(inv.capabilities.asr_streaming);
  }
}

TEST(FallbackInventory, TheDefaultCollectorGivesTheSameInventory) {
  const InventorySources sources = machine();
  const InventoryCollector collect = fallback_collector(sources);
  // The pinned path does not exist, so a collector that needed a running runtime could not give
  // this result. The ids are passed here as b, a and below as a, b: both must come out in the same
  // sorted order.
  const auto got = node_test::run_async(collect(runtime::Runtime::pinned("/nonexistent/ostrel"), {"b", "a"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fallback_inventory({"a", "b"}, sources));
}


// ---------------------------------------------------------------------------------------------------
// The full inventory.

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node_test::json_string;

// The built-in plugin's entry exactly as it is encoded. It is expected in the full inventory even
// when no external plugin is found.
constexpr const char* kBuiltinPlugin =
    R"({"name":"ostrel-subject-video","version":"0.2.24",)"
    R"("description":"Native ostrel subject masking and motion transfer",)"
    R"("commands":["preview_subject_masks","prepare_subject_masks","generate_subject_video"],)"
    R"("capabilities":["preview_subject_masks","prepare_subject_masks","generate_subject_video",)"
    R"("vision-segment-sam31","video-scail2-14b-mlx"]})";

// Two asr backends are listed, parakeet and qwen, but only a parakeet model is installed. The
// exact record below expects "parakeet" alone, so a change to either list here changes that
// expectation. The second model has no category, and its id must be reported all the same.
const std::string kStatus =
    R"({"installedModels":[{"id":"image-flux","category":"image"},{"id":"speech-asr-parakeet"}],)"
    R"("capabilities":{"asrStreamingProtocols":[1],"asrStreamingInputFormats":["pcm-s16le/16000/mono"],)"
    R"("asrStreamingBackends":["parakeet","qwen"]}})";

// Builds one rule object for the fake runtime. Both arguments are raw JSON text: args is a whole
// array, rest is a run of members without a leading comma. For example, args ["a"] with rest
// "exit":1 gives {"args":["a"],"exit":1}, and an empty rest gives {"args":["a"]}.
std::string rule(std::string_view args, std::string_view rest = "") {
  return std::string(R"({"args":)") + std::string(args) + (rest.empty() ? "" : ",") + std::string(rest) + "}";
}

// A runtime that answers every probe: version, status, two command groups, the graph worker.
std::string answering_rules(std::string_view extra_first = "") {
  // The extra rule goes first because the first matching rule wins. The tests with a hanging probe
  // rely on this: their rule shadows the normal answer to the same call further down, while the
  // other rules keep answering.
  std::string r = "[";
  if (!extra_first.empty()) r += std::string(extra_first) + ",";
  r += rule(R"(["--version"])", R"("stdout":"ostrel 2.1.0\n")") + ",";
  // The status document is itself JSON carried inside a JSON string, so json_string has to escape
  // its quotes.
  r += rule(R"(["status","--json"])", "\"stdout\":" + json_string(kStatus)) + ",";
  // The two help calls need no output. They feed the list of model ids: if one of them hangs past
  // its bound, the configured ids are announced instead.
  r += rule(R"(["image","generate","--help"])") + ",";
  r += rule(R"(["text","embed","--help"])") + ",";
  // The data policies are null here, and the exact record below still expects "local-custody.v1"
  // for them.
  r += rule(R"(["graph","worker","probe","--json"])", R"("graph_probe":{"data_policies":null})") + ",";
  r += rule(R"(["graph","catalog","--json"])", R"("stdout":"{\"graphs\":[]}")");
  return r + "]";
}

// Builds probes that see only fakes and paths below dir_. The order in a test is fake() for the
// runtime's rules, probes(), then machine_tools() if hardware facts are wanted, and collect()
// last.
class FullInventory : public node_test::FakeRuntimeTest {
 protected:
  // dir_ belongs to the base class, so it is already constructed when tools_ is given a path below
  // it.
  FullInventory() : tools_(dir_ / "tools") {}

  // Each flag adds one thing the collection can find, an external plugin or a text adapter. With
  // both false the result holds only what the runtime and the machine facts give. The graph cache
  // variable is set in every case, which keeps the cache inside the test directory.
  InventoryProbes probes(bool with_plugin, bool with_adapter) {
    std::map<std::string, std::string, std::less<>> vars{
        {"OSTREL_NODE_GRAPH_CACHE", (dir_ / "graph").string()}};
    if (with_adapter) {
      fs::create_directories(dir_ / "adapters");
      // Keeps the manifest digest, which the tests expect back as manifest_sha256. The variable
      // below is what makes the directory known to the collection; an adapter on disk without it
      // is not announced.
      adapter_ = node_test::install_weights_adapter(dir_ / "adapters", "base-a");
      vars.emplace(std::string(ostrel::kAdapterRootVariable), (dir_ / "adapters").string());
    }
    InventoryProbes p;
    p.sources = machine(vars);
    p.hardware.source = platform::Source::macos_tools;
    const std::string missing = (dir_ / "missing").string();
    // All the hardware programs point to a path that does not exist, so no real tool of the test
    // machine is run and its facts cannot leak into the expected text. machine_tools() later
    // replaces two of them.
    p.hardware.programs = {missing, missing, missing, missing, missing};
    // Must be assigned before the branch below, which reaches into it to set the environment.
    p.plugins = plugins::PluginSearch{};
    if (with_plugin) {
      // The fake plugin is held by the fixture, not by this function, because it is still needed
      // when collect() runs after the return.
      plugin_ = std::make_unique<node_test::FakePlugin>(
          dir_ / "plugin", "vfx",
          node_test::plugin_scenario(node_test::manifest_text({"ostrel-vfx-tools", {"matte"}, "1.2", {"vfx"}})));
      const fs::path exe = plugin_->install(dir_ / "bin" / "ostrel-vfx-tools");
      // The plugin is found through this registry file, which names the installed executable by
      // its path. The search gets an environment of its own holding just the registry variable,
      // separate from the one in p.sources.
      node_test::write_text(dir_ / "registry.json", R"({"executables":[)" + json_string(exe.string()) + "]}");
      p.plugins->env = env::Env::from({{std::string(plugins::kRegistryVariable), (dir_ / "registry.json").string()}});
    }
    return p;
  }
  // Call it on the hardware options that probes() returned, since it overwrites the missing paths
  // set there. The programs it does not name stay missing.
  void machine_tools(hardware::Options& h) {
    // On a loaded machine one start of a fake tool can take longer than the 3 seconds a real one gets.
    h.limits.time = 20s;
    h.programs.sysctl = tools_.tool("sysctl");
    tools_.on("sysctl", {"-n", "machdep.cpu.brand_string"}, node_test::ToolReply("Apple M4 Max\n"));
    // 64 GiB in bytes (64 * 1024^3). The replies end in a newline as the real tools' do, and the
    // expected record has the values without it.
    tools_.on("sysctl", {"-n", "hw.memsize"}, node_test::ToolReply("68719476736\n"));
    h.programs.sw_vers = tools_.tool("sw_vers");
    tools_.on("sw_vers", {"-productVersion"}, node_test::ToolReply("15.4.1\n"));
  }
  // Takes its arguments by value and moves them into the coroutine, so nothing in it refers to a
  // caller's temporary. The 30 s limit is well above the bounds of the single probes, so that a
  // hanging probe ends by its own bound and not by this one.
  std::optional<NodeInventory> collect(InventoryProbes p, runtime::Runtime rt, std::vector<std::string> models) {
    return node_test::run_async(collect_inventory(std::move(p), std::move(rt), std::move(models)), 30s);
  }
  // Gives the text of the update message, for comparing a whole inventory at once. Unlike the auth
  // message it carries no identity or availability.
  static std::string update_json(NodeInventory inv) {
    return protocol::encode_agent_message(protocol::AgentMessage(inventory_update(std::move(inv))));
  }

  node_test::FakeTools tools_;
  std::unique_ptr<node_test::FakePlugin> plugin_;
  // Manifest digest of the installed adapter; empty until probes() is called with an adapter.
  std::string adapter_;
};

TEST(AssembleInventory, EachProbeReplacesItsPartAndNothingElse) {
  const NodeInventory fallback = fallback_inventory({"b", "a"}, machine());
  // Every probe is absent here, meaning that it gave no answer in time, and the adapter list is
  // empty.
  const NodeInventory none = assemble_inventory(fallback, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt, {});
  NodeInventory want = fallback;
  // The controls version does not come from a probe: assembling sets it in every case, so it is
  // the one difference from the fallback.
  want.capabilities.video_request_controls = 1;
  EXPECT_EQ(none, want) << "nothing probed: the configuration-only values, with the controls version";

  // Absent and empty differ. std::nullopt keeps the configured ids b and a, while an empty vector
  // is an answer, "no models", and replaces them.
  const NodeInventory empty_list = assemble_inventory(fallback, std::vector<std::string>{}, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt, {});
  EXPECT_TRUE(empty_list.capabilities.models.empty()) << "an empty list in time is taken";
  EXPECT_FALSE(empty_list.capabilities.lora);

  const std::vector<protocol::TextAdapterCapability> adapters{{std::string(64, 'a'), "base"}};
  // A non-empty adapter list does two things, it fills text_adapters and turns lora on. The checks
  // after that make sure the other parts are left as the fallback had them.
  const NodeInventory with_adapter = assemble_inventory(fallback, std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt, adapters);
  EXPECT_TRUE(with_adapter.capabilities.lora);
  EXPECT_EQ(with_adapter.capabilities.text_adapters, adapters);
  EXPECT_EQ(with_adapter.capabilities.models, fallback.capabilities.models);
  EXPECT_EQ(with_adapter.capabilities.plugins, fallback.capabilities.plugins);
  EXPECT_EQ(with_adapter.system, fallback.system);
  EXPECT_EQ(with_adapter.runtime, fallback.runtime);
}

TEST_F(FullInventory, TheExactRecordWhenEveryProbeAnswers) {
  fake(answering_rules());
  // A cached asset is a file named by its digest under assets/sha256. The file is empty, so its
  // content does not hash to the 64 c's of its name: the record lists the name as it stands. It
  // has to exist before the collection starts.
  fs::create_directories(dir_ / "graph" / "assets" / "sha256");
  const std::string digest(64, 'c');
  node_test::write_text(dir_ / "graph" / "assets" / "sha256" / digest, "");
  InventoryProbes p = probes(true, true);
  machine_tools(p.hardware);
  // Of the configured ids " image-mine" is kept, trimmed, and "flux" and the empty one are gone.
  // The other three models in the record come from the probes.
  const auto inv = collect(p, runtime(), {" image-mine", "flux", ""});
  ASSERT_TRUE(inv);
  // The substr call cuts the opening brace and name member off kBuiltinPlugin, because the literal
  // before it has already written them. Two core counts are expected: 10 from machine() in the
  // system part, and 12 from the graph worker's own answer. The accelerator's name and memory
  // repeat what the fake sysctl printed, as this record gives the GPU the chip's name and the
  // whole system memory.
  EXPECT_EQ(update_json(*inv),
            std::string(R"({"type":"inventory_update","capabilities":{"video_request_controls":1,)") +
                R"("models":["image-mine","image","embed","text-embed-qwen3-0.6b"],"max_resolution":2048,)"
                R"("controlnet":true,"lora":true,"text_adapters":[{"manifest_sha256":")" + adapter_ +
                R"(","base_model_id":"base-a"}],"img2img":true,"plugins":[{"name":"ostrel-subject-video",)" +
                std::string(kBuiltinPlugin).substr(std::string(R"({"name":"ostrel-subject-video",)").size()) +
                R"(,{"name":"ostrel-vfx-tools","version":"1.2","executable":"ostrel-vfx-tools",)"
                R"("commands":["matte"],"capabilities":["vfx"]}],)"
                R"("graph_worker":{"assignment_tokens":true,"schema_version":1,"worker_version":"fake-worker 1.0.0",)"
                R"("contract_versions":["graph.v1"],"data_policies":["local-custody.v1"],"platform":"macos",)"
                R"("architecture":"aarch64","accelerator_backend":"metal","memory_bytes":68719476736,)"
                R"("system_memory_bytes":68719476736,"logical_cpu_cores":12,"network_access":false,)"
                R"("node_kinds":["image.generate","text.prompt"],"installed_model_ids":["image-flux-schnell"],)"
                R"("cached_asset_digests":[")" + digest + R"("],"providers":[],"catalog":{"graphs":[]}},)"
                R"("asr_streaming":{"protocols":[1],"input_formats":["pcm-s16le/16000/mono"],"max_sessions":1,)"
                R"("backends":["parakeet"]}},)"
                R"("system":{"platform":"macos","architecture":"aarch64","os_version":"15.4.1",)"
                R"("hostname":"studio.local","cpu_model":"Apple M4 Max","logical_cores":10,)"
                R"("memory_total_bytes":68719476736,"accelerators":[{"backend":"metal","name":"Apple M4 Max",)"
                R"("memory_total_bytes":68719476736,"index":0}]},)"
                R"("runtime":{"ostrel_version":"ostrel 2.1.0","installed_models":["image-flux","speech-asr-parakeet"],)"
                R"("inventory_status":"reported"},"capacity":{"max_concurrent_jobs":1,"lease_protocol":true}})");
}

TEST_F(FullInventory, NoRuntimeNoPluginsNoAdaptersNoGpuTool) {
  InventoryProbes p = probes(false, false);
  // Even without a runtime the model list is not simply the configured one: "sdxl", kept by the
  // fallback, is dropped here, and "image-mine" stays.
  const auto inv = collect(p, runtime::Runtime::pinned(dir_ / "no-ostrel"), {"sdxl", "image-mine", "sdxl"});
  ASSERT_TRUE(inv);
  // With no tool to ask, os_version, cpu_model and the memory sizes are left out instead of being
  // sent empty or zero, and the accelerator gets a general name. The status is "unavailable" with
  // "ostrel_not_found", which tells a missing runtime apart from the fallback's "failed".
  EXPECT_EQ(update_json(*inv),
            std::string(R"({"type":"inventory_update","capabilities":{"video_request_controls":1,)") +
                R"("models":["image-mine"],"max_resolution":2048,"controlnet":true,"lora":false,"img2img":true,)"
                R"("plugins":[)" + kBuiltinPlugin + R"(]},)"
                R"("system":{"platform":"macos","architecture":"aarch64","hostname":"studio.local","logical_cores":10,)"
                R"("accelerators":[{"backend":"metal","name":"Apple Silicon GPU","index":0}]},)"
                R"("runtime":{"installed_models":[],"inventory_status":"unavailable","diagnostic":"ostrel_not_found"},)"
                R"("capacity":{"max_concurrent_jobs":1,"lease_protocol":true}})");
}

TEST_F(FullInventory, LoraOnlyInTheFullInventoryWithAnAdapter) {
  fake(answering_rules());
  InventoryProbes p = probes(false, true);
  // Uses the same sources as the collection below, adapter root included, so the different lora
  // value can only come from the way the inventory is built.
  EXPECT_FALSE(fallback_inventory({}, p.sources).capabilities.lora) << "even with an adapter on disk";
  const auto with = collect(p, runtime(), {});
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->capabilities.lora);
  ASSERT_EQ(with->capabilities.text_adapters.size(), 1u);
  EXPECT_EQ(with->capabilities.text_adapters[0].manifest_sha256, adapter_);
  // The adapter's files from the first collection are still on disk. These probes do not carry the
  // adapter root variable, and that alone must keep the adapter out.
  const auto without = collect(probes(false, false), runtime(), {});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->capabilities.lora);
  EXPECT_TRUE(without->capabilities.text_adapters.empty());
}

TEST_F(FullInventory, PluginsAndGraphWorkerPresentAndAbsent) {
  fake(answering_rules());
  const auto present = collect(probes(true, false), runtime(), {});
  ASSERT_TRUE(present);
  ASSERT_EQ(present->capabilities.plugins.size(), 2u);
  // The built-in plugin comes first and the discovered one after it.
  EXPECT_EQ(present->capabilities.plugins[0].name, "ostrel-subject-video");
  EXPECT_EQ(present->capabilities.plugins[1].name, "ostrel-vfx-tools");
  EXPECT_TRUE(present->capabilities.graph_worker);

  // Replaces the rules of the fake for the second half. A rule matches on the leading arguments,
  // so ["graph"] covers each graph command, and exit code 1 makes the worker count as absent. The
  // collection must still succeed.
  fake(R"([{"args":["graph"],"exit":1}])");
  const auto absent = collect(probes(false, false), runtime(), {});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->capabilities.plugins, (std::vector<protocol::PluginCapability>{native_video::capability()}));
  EXPECT_FALSE(absent->capabilities.graph_worker);
}

TEST_F(FullInventory, ACapabilityProbePastItsBoundKeepsTheConfiguredIdsAndIsKilled) {
  const fs::path pid_file = dir_ / "help.pid";
  // The hanging rule has the same arguments as the normal help rule and shadows it by coming
  // first. The child writes its pid before it hangs, which is how the test can later check on that
  // very process.
  fake(answering_rules(rule(R"(["image","generate","--help"])",
                            R"("pid_file":)" + json_string(pid_file.string()) + R"(,"hang":true)")));
  InventoryProbes p = probes(false, false);
  p.bounds.capability_models = 3s;  // room for the hung child to start and write its pid under the sanitizers
  const auto started = std::chrono::steady_clock::now();
  const auto inv = collect(p, runtime(), {" image-mine", "flux", "flux"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(inv);
  // The configured ids are cleaned as in the fallback: trimmed, sorted and merged. "flux" is still
  // there, although a help probe that answers would have removed it, so this list was not made
  // from a partial answer.
  EXPECT_EQ(inv->capabilities.models, (std::vector<std::string>{"flux", "image-mine"}));
  EXPECT_EQ(inv->runtime.inventory_status, protocol::ModelInventoryStatus::reported) << "the other probes answered";
  EXPECT_TRUE(inv->capabilities.asr_streaming);
  // The lower limit shows that the probe really ran into its bound instead of failing early. The
  // upper one leaves slack for slow machines and still catches a collection that waits for the
  // child.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 25s) << "the hanging child is not waited for";
  // Without a real pid the next check would say nothing about the child, so it is required first.
  // The process gets some time to end, since the kill need not be complete when collect() returns.
  const int pid = node_test::wait_for_pid_file(pid_file, 5000ms);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5000ms)) << "the abandoned probe's child is killed";
}

TEST_F(FullInventory, AGraphWorkerProbePastItsBoundIsOmittedAndKilled) {
  const fs::path pid_file = dir_ / "graph.pid";
  // This rule is shorter than the call it must catch, which also has "--json". It matches as a
  // leading part of the arguments and takes the call before the normal probe rule does.
  fake(answering_rules(rule(R"(["graph","worker","probe"])",
                            R"("pid_file":)" + json_string(pid_file.string()) + R"(,"hang":true)")));
  InventoryProbes p = probes(false, false);
  p.bounds.graph_worker = 3s;  // room for the hung child to start and write its pid under the sanitizers
  const auto inv = collect(p, runtime(), {});
  ASSERT_TRUE(inv);
  // The worker has no configured value to fall back on, so the part is left out. The version from
  // another probe shows that the rest of the inventory is unharmed.
  EXPECT_FALSE(inv->capabilities.graph_worker);
  EXPECT_EQ(inv->runtime.ostrel_version, "ostrel 2.1.0");
  const int pid = node_test::wait_for_pid_file(pid_file, 5000ms);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5000ms));
}

TEST_F(FullInventory, StoppingTheCollectionKillsTheProbesInFlight) {
  const fs::path pid_file = dir_ / "status.pid";
  // Keeps a reference to the fake, because the pids of all the children it started are read after
  // the collection has been stopped.
  auto& f = fake(answering_rules(rule(R"(["status","--json"])",
                            R"("pid_file":)" + json_string(pid_file.string()) + R"(,"hang":true)")));
  // Stopped once the status child is running.
  auto stopped = [](InventoryProbes p, runtime::Runtime rt, fs::path started) -> async::Awaitable<bool> {
    // Creating these coroutines does not start them; both begin to run when they are awaited
    // together below.
    auto collecting = collect_inventory(std::move(p), std::move(rt), {});
    auto running = node_test::until_file_exists(std::move(started));
    // The pid file appears once the status child is running. That ends the second coroutine, which
    // cancels the collection and leaves out empty. Without this wait the stop could come before
    // there was a child to kill.
    auto out = co_await async::value_unless(std::move(collecting), std::move(running));
    co_return out.has_value();
  };
  const auto finished = node_test::run_async(stopped(probes(false, false), runtime(), pid_file), 30s);
  // Two levels: the outer optional says that the stopping itself came to an end within 30 s, the
  // inner bool whether an inventory was produced. The second must be false, or the collection
  // finished before it was stopped.
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  // Guards the loop below, which would pass without checking anything if no child had been
  // started. The loop covers each started child, not just the one that hangs.
  ASSERT_FALSE(f.pids().empty());
  for (const int pid : f.pids()) EXPECT_TRUE(node_test::process_ends_within(pid, 5000ms)) << pid;
}

}  // namespace
}  // namespace node_lib::agent
