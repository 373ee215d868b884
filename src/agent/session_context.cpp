#include "agent/session_context.hpp"

#include <nlohmann/json.hpp>

namespace node_lib::agent {

void SessionContext::log(std::string_view level, std::string_view message) const {
  app.emit(event_sink::kNodeLog, nlohmann::json{{"level", level}, {"message", message}});
}

}  // namespace node_lib::agent
