#include "core/event_sink.hpp"

#include <nlohmann/json.hpp>

namespace node_lib::event_sink {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void EventSink::emit_event(std::string_view name, const nlohmann::json& payload) {
  if (!deliver_ || !valid_event_name(name)) return;
  try {
    // The outcome is deliberately dropped: a page that is gone must not stop the node.
    (void)deliver_(name, payload);
  } catch (...) {
  }
}

}  // namespace node_lib::event_sink
