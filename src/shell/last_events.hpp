// What the node has sent toward the page while no page may have listened: the last "node:status" and
// "node:control-status", and the "node:log" warnings and errors given before any page listened to
// the log. Each status is sent only when something changes, often while no page listens: before the
// first window process is there, while one starts, after a hidden one has ended, or while a page
// reloads after its web process ended. So every page that starts listening, a new window process's
// or a reloaded one in the same process, is answered with the last one at once and shows the node's
// true state. The start's warnings come before any page (and with "--background", none comes until
// the first show): the first page that listens to the log gets them, so Diagnostics shows them. Not
// thread-safe: kept and read on the node process's main thread (the GLib main context).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"

namespace node_lib::shell {

// How many early warnings and errors are kept: the last ones.
inline constexpr std::size_t kEarlyLogs = 20;

class LastEvents {
 public:
  // Notes `payload_json` when `name` is one of the two statuses, or an early warning or error of the
  // log; any other event is not kept.
  void keep(std::string_view name, const std::string& payload_json) {
    if (name == event_sink::kNodeStatus) status_ = payload_json;
    if (name == event_sink::kNodeControlStatus) control_status_ = payload_json;
    if (name == event_sink::kNodeLog && !log_heard_ && warns(payload_json)) {
      early_logs_.push_back(payload_json);
      if (early_logs_.size() > kEarlyLogs) early_logs_.pop_front();
    }
  }
  // The last payload of `name` as JSON text; nothing before the first, or for any other event.
  std::optional<std::string> last(std::string_view name) const {
    const std::string& kept = name == event_sink::kNodeStatus          ? status_
                              : name == event_sink::kNodeControlStatus ? control_status_
                                                                       : none_;
    if (kept.empty()) return std::nullopt;
    return kept;
  }
  // For a page that starts listening to `name`: the early warnings and errors, oldest first, when it
  // is the first listener of "node:log"; nothing for any later one or any other event.
  std::vector<std::string> take_early_logs(std::string_view name) {
    if (name != event_sink::kNodeLog || log_heard_) return {};
    log_heard_ = true;
    std::vector<std::string> out(early_logs_.begin(), early_logs_.end());
    early_logs_.clear();
    return out;
  }

 private:
  static bool warns(const std::string& payload_json) {
    const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_object()) return false;
    const auto level = payload.find("level");
    return level != payload.end() && (*level == "warning" || *level == "error");
  }

  std::string status_;
  std::string control_status_;
  std::string none_;  // stays empty
  std::deque<std::string> early_logs_;
  bool log_heard_ = false;
};

}  // namespace node_lib::shell
