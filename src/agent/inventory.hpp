// The node's self-description for the relay. The configuration-only grade is built at once from the
// configured models, the environment and constants, without starting any process; the fully probed
// grade replaces it once the probes have run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_message.hpp"
#include "protocol/inventory.hpp"
#include "runtime/runtime.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"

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

// A collector that only gives the configuration-only inventory (until the probes exist).
InventoryCollector fallback_collector(InventorySources sources = {});

}  // namespace node_lib::agent
