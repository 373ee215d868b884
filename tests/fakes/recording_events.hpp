// An event sink that keeps every event, in order, for tests; thread-safe, and awaitable until a
// number of events has arrived.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "support/executor.hpp"
#include "support/watch.hpp"

namespace node_test {

class RecordingEvents final : public node_lib::event_sink::NodeEvents {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  RecordingEvents();
  void emit_event(std::string_view name, const nlohmann::json& payload) override;

  std::vector<Event> events() const;
  // Each event as "<name> <compact payload>".
  std::vector<std::string> lines() const;
  // The payloads of the events named `name`, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const;
  // Ends once at least `count` events have arrived (at once if they have).
  node_lib::async::Awaitable<void> wait_for_count(std::size_t count) const;

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
  node_lib::async::WatchSender<std::size_t> count_;
};

}  // namespace node_test
