// The "node:job" end event of a request whose start the page has seen: exactly one, the request's
// own, or "canceled" when its task is stopped before it sends one (the session's end stops what
// still runs after the grace, and a request whose reply cannot be queued any more is lost).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"

namespace node_lib::agent {

class JobEnd {
 public:
  JobEnd(app::AppHandle app, std::string job_id, std::string kind);
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;
  // "canceled" with the job id and kind, unless `emit` was called.
  ~JobEnd();

  // Emits the request's own end event; later calls emit nothing.
  void emit(const nlohmann::json& payload);

 private:
  app::AppHandle app_;
  std::string job_id_;
  std::string kind_;
  bool emitted_ = false;
};

}  // namespace node_lib::agent
