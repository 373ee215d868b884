// The "node:job" end event of a request whose start the page has seen: exactly one, the request's
// own, or its family's cancelled end when its task is stopped before it sends one (the session's end
// stops what still runs after the grace, and a request whose reply cannot be queued any more is lost).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"

namespace node_lib::agent {

// The end state of a request of `kind` ("image", "tool", "asr", "text"...) stopped before its own end:
// "canceled" for generation jobs, plugin tools, model plans and graph jobs, "cancelled" for
// transcription, text recognition and speech synthesis, "failed" for chats and embeddings.
std::string_view stopped_end_state(std::string_view kind);

class JobEnd {
 public:
  // Stopped: "job_id", "kind" and the family's stopped_end_state.
  JobEnd(app::AppHandle app, std::string job_id, std::string kind);
  // Stopped: `stopped` as it is.
  JobEnd(app::AppHandle app, nlohmann::json stopped);
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;
  // The stopped end, unless `emit` was called.
  ~JobEnd();

  // Emits the request's own end event; later calls emit nothing.
  void emit(const nlohmann::json& payload);

 private:
  app::AppHandle app_;
  nlohmann::json stopped_;
  bool emitted_ = false;
};

}  // namespace node_lib::agent
