// How the node reports to the page: named events with an untyped JSON payload ("node:status",
// "node:log", "node:job", "node:control-status"). Emitting never fails for the caller: a name the
// shell refuses and any delivery failure are dropped, so reporting can never stop the node's work.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.hpp"

namespace node_lib::event_sink {

inline constexpr std::string_view kNodeStatus = "node:status";
inline constexpr std::string_view kNodeLog = "node:log";
inline constexpr std::string_view kNodeJob = "node:job";
inline constexpr std::string_view kNodeControlStatus = "node:control-status";

// The one operation the relay agent and the node commands report through. Implementations are
// called from the node executor and from command tasks: they must be thread-safe.
class NodeEvents {
 public:
  virtual ~NodeEvents() = default;
  virtual void emit_event(std::string_view name, const nlohmann::json& payload) = 0;
};

// Whether the shell delivers an event of this name: one or more letters, digits, "-", "/", ":"
// and "_".
bool valid_event_name(std::string_view name);

// The shell's side: hands each event to a delivery function (the global emission to every listener
// of the page). Names the shell would refuse are not delivered; a delivery that fails or throws is
// ignored.
class EventSink final : public NodeEvents {
 public:
  using Deliver = std::function<Status(std::string_view name, const nlohmann::json& payload)>;

  explicit EventSink(Deliver deliver) : deliver_(std::move(deliver)) {}
  void emit_event(std::string_view name, const nlohmann::json& payload) override;

 private:
  Deliver deliver_;
};

}  // namespace node_lib::event_sink
