// The node's self-description for the relay. The configuration-only grade is built at once from the
// configured models, the environment and constants, without starting any process; the fully probed
// grade overlays it with what the runtime, the plugins, the machine, the graph worker and the local
// text adapters answer within their time bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/hardware.hpp"
#include "plugins/discovery.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/inventory.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_inventory.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

struct NodeInventory {
  protocol::AgentCapabilities capabilities;
  protocol::AgentSystemInfo system;
  protocol::AgentRuntimeInfo runtime;
  protocol::AgentCapacity capacity;

  friend bool operator==(const NodeInventory&, const NodeInventory&) = default;
};

// Where the configuration-only inventory reads the machine. The defaults are the machine's own.
struct InventorySources {
  env::Env env = env::Env::process();
  std::function<std::optional<std::string>()> host_name;            // null: the machine's
  std::function<std::optional<std::uint32_t>()> logical_processors;  // null: the machine's
};

// The configuration-only inventory: the configured models cleaned (trimmed, blanks dropped, sorted,
// deduplicated), the owner's hosting declaration (none when the variables are invalid), the built-in
// subject-video plugin, the host name and processor count, and the fixed capability, runtime and
// capacity values. Never fails, starts nothing.
NodeInventory fallback_inventory(const std::vector<std::string>& models, const InventorySources& sources = {});

// The "inventory_update" that carries `inventory`.
protocol::AgentMessage::InventoryUpdate inventory_update(NodeInventory inventory);

// What produces the full inventory for a session's inventory task and for the relay's requests:
// given the runtime and the configured models, it never fails.
using InventoryCollector =
    std::function<async::Awaitable<NodeInventory>(runtime::Runtime runtime, std::vector<std::string> models)>;

// A collector that only gives the configuration-only inventory.
InventoryCollector fallback_collector(InventorySources sources = {});

// How long each probe of the full inventory may take. A probe past its bound is abandoned, its
// children killed, and its part keeps the configuration-only value.
struct InventoryBounds {
  async::Duration graph_worker = std::chrono::seconds(30);
  async::Duration capability_models = std::chrono::seconds(12);
  async::Duration plugins = std::chrono::seconds(8);
  async::Duration runtime = std::chrono::seconds(20);
  async::Duration system = std::chrono::seconds(10);
  async::Duration asr_streaming = std::chrono::seconds(20);
};

// Everything the full inventory looks at besides the runtime. The sources' environment also gives the
// local text adapters' root, the graph asset cache and (by default) the plugin search.
struct InventoryProbes {
  InventorySources sources;
  // The system tools; the host name and processor count come from `sources` when they are set there.
  hardware::Options hardware;
  // None: the machine's folders, searched with the sources' environment.
  std::optional<plugins::PluginSearch> plugins;
  InventoryBounds bounds;
};

// The full inventory from the configuration-only one and what the probes gave (nothing: the probe
// failed or ran out of time): the capability list (an empty one too) replaces the models, the plugin
// list the plugins, the system and runtime records theirs as a whole; the adapters are always taken
// and turn `lora` on when there are any; graph worker and live transcription are the probes' results;
// the video request controls version is 1. Everything else stays.
NodeInventory assemble_inventory(NodeInventory fallback, std::optional<std::vector<std::string>> capability_models,
                                 std::optional<std::vector<protocol::PluginCapability>> plugins,
                                 std::optional<ostrel::RuntimeInventory> runtime,
                                 std::optional<protocol::AgentSystemInfo> system,
                                 std::optional<protocol::GraphWorkerCapabilities> graph_worker,
                                 std::optional<protocol::AsrStreamingCapabilities> asr_streaming,
                                 std::vector<protocol::TextAdapterCapability> text_adapters);

// Probes afresh and never fails. In this order: the runtime is resolved once (so that the probes share
// the selection), the graph worker is probed alone, the text adapters are listed (no bound), then the
// capability models, plugins, runtime, system and live-transcription probes run side by side, each
// under its bound. Runs on the calling task; stopping it abandons the probes and kills their children.
async::Awaitable<NodeInventory> collect_inventory(InventoryProbes probes, runtime::Runtime runtime,
                                                  std::vector<std::string> models);

// The node's collector: `collect_inventory` with `probes`.
InventoryCollector probing_collector(InventoryProbes probes = {});
// The same with these sources and system tools, the other probes as they come.
InventoryCollector probing_collector(InventorySources sources, hardware::Options hardware);

}  // namespace node_lib::agent
