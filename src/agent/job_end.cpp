#include "agent/job_end.hpp"

#include <utility>

#include "core/event_sink.hpp"

namespace node_lib::agent {

JobEnd::JobEnd(app::AppHandle app, std::string job_id, std::string kind)
    : app_(std::move(app)), job_id_(std::move(job_id)), kind_(std::move(kind)) {}

JobEnd::~JobEnd() {
  if (emitted_) return;
  // Runs while a stopped task unwinds: nothing here may throw.
  try {
    app_.emit(event_sink::kNodeJob, nlohmann::json{{"job_id", job_id_}, {"kind", kind_}, {"state", "canceled"}});
  } catch (...) {
  }
}

void JobEnd::emit(const nlohmann::json& payload) {
  if (emitted_) return;
  emitted_ = true;
  app_.emit(event_sink::kNodeJob, payload);
}

}  // namespace node_lib::agent
