/*
 * Appends emitted events to a list under a mutex and publishes the list's size through a watch,
 * which waiters subscribe to. The readers that format or filter work on a copy from events(), so
 * they do that without holding the lock.
 */
#include "fakes/recording_events.hpp"

#include "support/json_write.hpp"

namespace node_test {

RecordingEvents::RecordingEvents() : count_(node_lib::async::make_watch<std::size_t>(0).first) {}

void RecordingEvents::emit_event(std::string_view name, const nlohmann::json& payload) {
  std::size_t n = 0;
  {
    std::lock_guard lock(m_);
    events_.push_back({std::string(name), payload});
    n = events_.size();
  }
  count_.send(n);
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<std::string> RecordingEvents::lines() const {
  std::vector<std::string> out;
  for (const Event& e : events()) out.push_back(e.name + " " + node_lib::json::to_compact(e.payload));
  return out;
}

std::vector<nlohmann::json> RecordingEvents::payloads(std::string_view name) const {
  std::vector<nlohmann::json> out;
  for (const Event& e : events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

node_lib::async::Awaitable<void> RecordingEvents::wait_for_count(std::size_t count) const {
  auto rx = count_.subscribe();
  // At least, not exactly: several events may arrive before the waiter looks.
  auto enough = [count](std::size_t n) { return n >= count; };
  auto waiting = rx.wait_for(enough);
  co_await std::move(waiting);
}

}  // namespace node_test
