// The last "node:status" and "node:control-status" the node has sent toward the page. Each is sent
// only when something changes, often while no page listens: before the first window process is
// there, while one starts, after a hidden one has ended, or while a page reloads after its web
// process ended. So every page that starts listening, a new window process's or a reloaded one in
// the same process, is answered with the last one at once and shows the node's true state. Not
// thread-safe: kept and read on the node process's main thread (the GLib main context).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"

namespace node_lib::shell {

class LastEvents {
 public:
  // Notes `payload_json` when `name` is one of the two; any other event is not kept.
  void keep(std::string_view name, const std::string& payload_json) {
    if (name == event_sink::kNodeStatus) status_ = payload_json;
    if (name == event_sink::kNodeControlStatus) control_status_ = payload_json;
  }
  // The last payload of `name` as JSON text; nothing before the first, or for any other event.
  std::optional<std::string> last(std::string_view name) const {
    const std::string& kept = name == event_sink::kNodeStatus          ? status_
                              : name == event_sink::kNodeControlStatus ? control_status_
                                                                       : none_;
    if (kept.empty()) return std::nullopt;
    return kept;
  }

 private:
  std::string status_;
  std::string control_status_;
  std::string none_;  // stays empty
};

}  // namespace node_lib::shell
