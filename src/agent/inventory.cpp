/*
 * Describes the node in two layers: a base made of configuration and constants, and probe results
 * laid over it. Each timed probe writes to a slot of its own, and a slot still empty after its
 * deadline means that the probe gave nothing. The merge runs once all slots are settled; it keeps
 * the base value for models, plugins, system and runtime, but clears the graph worker and live
 * transcription. The collectors at the end wrap either grade in the same callable form.
 */
#include "agent/inventory.hpp"

#include <memory>
#include <type_traits>
#include <utility>

#include "core/config.hpp"
#include "graph/bundle.hpp"
#include "graph/worker_probe.hpp"
#include "platform/system/system_tools.hpp"
#include "plugins/native_video.hpp"
#include "plugins/probe.hpp"
#include "runtime/invoke.hpp"
#include "runtime/text_adapters.hpp"
#include "support/join.hpp"

namespace node_lib::agent {

namespace {
// What the relay is told the node runs on, in both grades, whatever the probes read.
constexpr std::string_view kPlatform = "macos";
constexpr std::string_view kArchitecture = "aarch64";
// Set only when the probed inventory is assembled; the configuration-only one leaves the field at
// its default.
constexpr std::uint8_t kVideoRequestControls = 1;
}  // namespace

NodeInventory fallback_inventory(const std::vector<std::string>& models, const InventorySources& sources) {
  NodeInventory inv;
  auto& caps = inv.capabilities;
  caps.models = config::clean_model_list(models);
  // Invalid hosting variables count as no declaration, and are reported nowhere.
  if (auto hosting = protocol::declared_hosting_from_env(sources.env); hosting && *hosting) {
    // The outer test fails when the variables are invalid, the inner one when no hosting is
    // declared.
    caps.hosting = std::move(**hosting);
  }
  caps.plugins = {native_video::capability()};
  caps.max_resolution = 2048;
  caps.controlnet = true;
  caps.lora = false;
  caps.img2img = true;

  inv.system.platform = std::string(kPlatform);
  inv.system.architecture = std::string(kArchitecture);
  inv.system.hostname = sources.host_name ? sources.host_name() : platform::host_name();
  inv.system.logical_cores =
      sources.logical_processors ? sources.logical_processors() : platform::available_processors();

  // No probe has run at this point, so the record says failed. A runtime probe that answers in
  // time replaces the record as a whole.
  inv.runtime.inventory_status = protocol::ModelInventoryStatus::failed;
  inv.runtime.diagnostic = protocol::RuntimeDiagnostic::inventory_commands_failed;

  // The merge does not touch the capacity, so these values hold for the probed inventory too.
  inv.capacity.max_concurrent_jobs = 1;
  inv.capacity.lease_protocol = true;
  return inv;
}

namespace {
// The runtime is accepted only to fit the collector's signature. The sources come by value, so the
// coroutine does not depend on the closure that started it.
async::Awaitable<NodeInventory> collect_fallback(InventorySources sources, runtime::Runtime,
                                                 std::vector<std::string> models) {
  co_return fallback_inventory(models, sources);
}
}  // namespace

InventoryCollector fallback_collector(InventorySources sources) {
  return [sources](runtime::Runtime runtime, std::vector<std::string> models) {
    return collect_fallback(sources, std::move(runtime), std::move(models));
  };
}

NodeInventory assemble_inventory(NodeInventory fallback, std::optional<std::vector<std::string>> capability_models,
                                 std::optional<std::vector<protocol::PluginCapability>> plugins,
                                 std::optional<ostrel::RuntimeInventory> runtime,
                                 std::optional<protocol::AgentSystemInfo> system,
                                 std::optional<protocol::GraphWorkerCapabilities> graph_worker,
                                 std::optional<protocol::AsrStreamingCapabilities> asr_streaming,
                                 std::vector<protocol::TextAdapterCapability> text_adapters) {
  NodeInventory inv = std::move(fallback);
  auto& caps = inv.capabilities;
  // Missing and empty differ: with "a" and "b" configured, no answer keeps both, while an empty
  // answer leaves no models.
  if (capability_models) caps.models = std::move(*capability_models);
  if (plugins) caps.plugins = std::move(*plugins);
  if (!text_adapters.empty()) caps.lora = true;
  caps.text_adapters = std::move(text_adapters);
  // Unlike the fields above, these two are assigned without a test, so a probe that gave nothing
  // clears them.
  caps.graph_worker = std::move(graph_worker);
  caps.asr_streaming = std::move(asr_streaming);
  // Replaces the whole record, platform and architecture included, which is why `system_probe`
  // sets those two itself.
  if (system) inv.system = std::move(*system);
  if (runtime) inv.runtime = ostrel::runtime_info(std::move(*runtime));
  caps.video_request_controls = kVideoRequestControls;
  return inv;
}

namespace {

using Clock = async::Clock;

// `runtime` whose runs end by `deadline`, killed when abandoned.
runtime::Runtime bounded(runtime::Runtime runtime, Clock::time_point deadline) {
  // Changes only this by-value copy; the caller's runtime keeps its own deadline.
  runtime.run_deadline = deadline;
  return runtime;
}

// The probe's value when it ends before `deadline`; else nothing, and it has been abandoned. A probe
// whose runs were cut off at the deadline ends at or after it, so it counts as timed out too.
template <typename T>
async::Awaitable<void> settle(std::shared_ptr<std::optional<T>> out, Clock::time_point deadline,
                              async::Awaitable<T> probe) {
  // Measured when the coroutine starts to run, not when it is created. With a 12 s bound and a
  // start 1 s late, 11 s are left.
  const async::Duration left = deadline - Clock::now();
  auto waiting = async::with_timeout(left, std::move(probe));
  std::optional<T> got = co_await std::move(waiting);
  // With a 12 s bound, a value that arrives after 11.9 s is kept and one that arrives at 12 s is
  // dropped.
  if (got && Clock::now() < deadline) *out = std::move(*got);
}

// Shared between the collector and `settle`, so the place written to lives as long as either of
// them.
template <typename T>
std::shared_ptr<std::optional<T>> slot() {
  return std::make_shared<std::optional<T>>();
}

async::Awaitable<protocol::AgentSystemInfo> system_probe(hardware::Options options, InventorySources sources) {
  if (sources.host_name) options.host_name = sources.host_name;
  if (sources.logical_processors) options.logical_processors = sources.logical_processors;
  auto probing = hardware::collect_system_info(std::move(options));
  protocol::AgentSystemInfo info = co_await std::move(probing);
  // Overwrites what the probe read, so both grades report the same platform and architecture.
  info.platform = std::string(kPlatform);
  info.architecture = std::string(kArchitecture);
  co_return info;
}

// A search given by the caller is used as it is, with its own environment; the sources'
// environment goes only into the standard one.
plugins::PluginSearch plugin_search(const InventoryProbes& probes) {
  if (probes.plugins) return *probes.plugins;
  plugins::PluginSearch search = plugins::PluginSearch::standard();
  search.env = probes.sources.env;
  return search;
}

}  // namespace

async::Awaitable<NodeInventory> collect_inventory(InventoryProbes probes, runtime::Runtime runtime,
                                                  std::vector<std::string> models) {
  // Made before the first wait; it supplies the value for each part whose probe gives nothing.
  NodeInventory fallback = fallback_inventory(models, probes.sources);
  const InventoryBounds bounds = probes.bounds;

  // The selection is made once here; the probes below find it cached.
  auto resolving = ostrel::resolve_ostrel_binary(runtime);
  (void)co_await std::move(resolving);

  // Two levels of optional: the outer one is empty when the probe ran out of time, the inner one
  // when it ended without capabilities to report.
  auto graph_worker = slot<std::optional<protocol::GraphWorkerCapabilities>>();
  {
    // Taken after the runtime has been resolved, so a slow resolution does not use up the probe's
    // time.
    const Clock::time_point deadline = Clock::now() + bounds.graph_worker;
    auto probing = graph::probe(bounded(runtime, deadline), graph::asset_cache_root(probes.sources.env));
    auto settling = settle(graph_worker, deadline, std::move(probing));
    co_await std::move(settling);
  }

  // Awaited directly rather than through `settle`, so the probes below do not start until the
  // listing ends.
  auto listing = ostrel::text_adapter_capabilities(probes.sources.env);
  std::vector<protocol::TextAdapterCapability> adapters = co_await std::move(listing);

  auto capability = slot<std::vector<std::string>>();
  auto found_plugins = slot<std::vector<protocol::PluginCapability>>();
  auto runtime_record = slot<ostrel::RuntimeInventory>();
  auto system = slot<protocol::AgentSystemInfo>();
  auto asr = slot<std::optional<protocol::AsrStreamingCapabilities>>();
  // One common start for the five deadlines. With the default bounds this stage is limited to
  // about 20 s, the longest of them, not the 70 s they add up to.
  const Clock::time_point start = Clock::now();
  std::vector<async::Awaitable<void>> side_by_side;
  {
    const auto deadline = start + bounds.capability_models;
    // The same deadline goes to the runtime's runs and to `settle`, so both stop at the same
    // moment.
    side_by_side.push_back(settle(capability, deadline, ostrel::capability_models(bounded(runtime, deadline), models)));
  }
  {
    const auto deadline = start + bounds.plugins;
    // This probe takes no runtime, so only the timeout in `settle` limits it. The same holds for
    // the system probe.
    side_by_side.push_back(settle(found_plugins, deadline, plugins::discover_plugins(plugin_search(probes))));
  }
  {
    const auto deadline = start + bounds.runtime;
    side_by_side.push_back(settle(runtime_record, deadline, ostrel::runtime_inventory(bounded(runtime, deadline))));
  }
  {
    const auto deadline = start + bounds.system;
    side_by_side.push_back(settle(system, deadline, system_probe(probes.hardware, probes.sources)));
  }
  {
    const auto deadline = start + bounds.asr_streaming;
    side_by_side.push_back(settle(asr, deadline, ostrel::asr_streaming_capabilities(bounded(runtime, deadline))));
  }
  // The slots may be read only after this join; until then a probe can still write to its own.
  auto joined = async::all_of(std::move(side_by_side));
  co_await std::move(joined);

  // Folds the two levels into one: a timeout and a probe that found nothing both become an empty
  // optional, while a found value passes through.
  auto flat = [](auto& nested) {
    using Inner = std::remove_reference_t<decltype(*nested)>;
    return nested ? std::move(*nested) : Inner();
  };
  co_return assemble_inventory(std::move(fallback), std::move(*capability), std::move(*found_plugins),
                               std::move(*runtime_record), std::move(*system), flat(*graph_worker), flat(*asr),
                               std::move(adapters));
}

InventoryCollector probing_collector(InventoryProbes probes) {
  // Each call copies the probes, so the collector can be called again and a running collection
  // does not refer to the closure.
  return [probes](runtime::Runtime runtime, std::vector<std::string> models) {
    return collect_inventory(probes, std::move(runtime), std::move(models));
  };
}

InventoryCollector probing_collector(InventorySources sources, hardware::Options hardware) {
  InventoryProbes probes;
  probes.sources = std::move(sources);
  probes.hardware = std::move(hardware);
  return probing_collector(std::move(probes));
}

protocol::AgentMessage::InventoryUpdate inventory_update(NodeInventory inventory) {
  // Filled by position, so the order must match the fields of the message.
  return {std::move(inventory.capabilities), std::move(inventory.system), std::move(inventory.runtime),
          std::move(inventory.capacity)};
}

}  // namespace node_lib::agent
