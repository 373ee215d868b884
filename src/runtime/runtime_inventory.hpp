// What the inventory asks the local runtime: its version and installed models (with how that went),
// the model ids and capability words the node advertises, and its live-transcription support.
//
// Nothing here fails: a runtime that is missing, fails or prints something unreadable gives the
// records' "nothing known" values. Every run goes through `ostrel_output`, so the runtime value's
// `run_deadline` bounds them all.
#pragma once

#include "protocol/inventory.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"

#include <optional>
#include <string>
#include <vector>

namespace node_lib::ostrel {

using async::Awaitable;

// How the runtime answered for its installed models; becomes the inventory's runtime record.
struct RuntimeInventory {
  std::vector<std::string> installed_models;
  std::optional<std::string> ostrel_version;
  protocol::ModelInventoryStatus inventory_status = protocol::ModelInventoryStatus::failed;
  std::optional<protocol::RuntimeDiagnostic> diagnostic;

  friend bool operator==(const RuntimeInventory&, const RuntimeInventory&) = default;
};

protocol::AgentRuntimeInfo runtime_info(RuntimeInventory inventory);

// "--version", then "status --json" and, when that gives no model list, "model list": the version
// (trimmed, absent when blank or failed), the installed ids and a status with its diagnostic: "reported"
// or "empty" with the version step's diagnostic; "failed" / "inventory_commands_failed" when the
// runtime started but gave no list; "unavailable" when neither model command found the executable.
Awaitable<RuntimeInventory> runtime_inventory(runtime::Runtime runtime);

// The configured capability models (or, with none, the installed ones), the installed models other
// request kinds need, then the capability words of the command groups that answer. Not sorted.
Awaitable<std::vector<std::string>> capability_models(runtime::Runtime runtime, std::vector<std::string> configured);

// The live-transcription support "status --json" declares; nothing when it fails or declares none.
Awaitable<std::optional<protocol::AsrStreamingCapabilities>> asr_streaming_capabilities(runtime::Runtime runtime);

}  // namespace node_lib::ostrel
