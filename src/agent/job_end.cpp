#include "agent/job_end.hpp"

#include <utility>

#include "core/event_sink.hpp"

namespace node_lib::agent {

std::string_view stopped_end_state(std::string_view kind) {
  if (kind == "asr" || kind == "ocr" || kind == "talk") return "cancelled";
  // A chat's cancellation is a failure; an embedding cannot be cancelled at all.
  if (kind == "text" || kind == "embed") return "failed";
  return "canceled";
}

JobEnd::JobEnd(app::AppHandle app, std::string job_id, std::string kind)
    : JobEnd(std::move(app), nlohmann::json{{"job_id", job_id}, {"kind", kind}, {"state", stopped_end_state(kind)}}) {}

JobEnd::JobEnd(app::AppHandle app, nlohmann::json stopped) : app_(std::move(app)), stopped_(std::move(stopped)) {}

JobEnd::~JobEnd() {
  if (emitted_) return;
  // Runs while a stopped task unwinds: nothing here may throw.
  try {
    app_.emit(event_sink::kNodeJob, stopped_);
  } catch (...) {
  }
}

void JobEnd::emit(const nlohmann::json& payload) {
  if (emitted_) return;
  emitted_ = true;
  app_.emit(event_sink::kNodeJob, payload);
}

}  // namespace node_lib::agent
