// Live publication of a graph job's media while its worker runs (jobs without a data policy): the job
// shows the queue every worker event, a background task publishes the newest one (previews at most
// once a second) through a Publisher, and at the end the queue is flushed and yields the task's upload
// counters. Publication failures never fail the job: each is one line on standard error.
#pragma once

#include "graph/artifact_upload.hpp"
#include "graph/publisher.hpp"
#include "platform/net/tls_roots.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace node_lib::graph::publication {

inline constexpr std::chrono::seconds kPreviewInterval{1};

// The time previews are paced by. Steady time in the node; tests hand a clock they move themselves.
class PublicationClock {
 public:
  virtual ~PublicationClock() = default;
  virtual async::Clock::time_point now() const = 0;
  // Ends once `now()` has reached `t`; honours cancellation.
  virtual async::Awaitable<void> sleep_until(async::Clock::time_point t) = 0;
};

std::shared_ptr<PublicationClock> steady_publication_clock();

struct PublicationOptions {
  platform::TlsRoots roots;                   // the built-in list unless a test hands its own CA
  std::shared_ptr<PublicationClock> clock;    // steady time when empty
  std::function<void(std::string line)> log;  // gets each line with its break; standard error when empty
};

// Whether the queue takes `event`: an object whose "type" is "node_finished", "preview_ready" or
// "artifact_ready".
bool watched(const nlohmann::json& event);

// What the relay gets in place of a worker event of a job without a data policy: an "artifact_ready"
// or "preview_ready" object without its "artifact", typed "node_diagnostic" with the message
// "Preparing media for delivery"; anything else unchanged.
nlohmann::json pending_event(nlohmann::json event);

// The job's handle to its publication task. Move-only; destroying a queue that still holds its task
// aborts the task (without waiting), then closes the slot.
class PublicationQueue {
 public:
  // Error: "graph bundle URL must use HTTPS" (the base must begin "https://"), or the client's. The task
  // starts on `ex`, which must be single-threaded.
  static Result<PublicationQueue> start(async::Executor ex, std::string upload_base, std::filesystem::path run_dir,
                                        PublicationOptions options = {});

  PublicationQueue(PublicationQueue&&) noexcept = default;
  PublicationQueue& operator=(PublicationQueue&& other) noexcept;
  ~PublicationQueue();

  // A watched event replaces the slot's value (the task sees only the newest); others are ignored.
  // Never blocks, never fails.
  void observe(const nlohmann::json& event);

  // Consumes the queue at the call: puts {"type": "publication_flush"} into the slot, closes it and
  // waits for the task's last passes. The task's counters; four zeros when the task faulted or was
  // aborted. Dropping the wait aborts the task.
  async::Awaitable<GraphUploadMetrics> finish() &&;

  // Consumes the queue at the call: aborts the task and waits until it has stopped.
  async::Awaitable<void> cancel() &&;

 private:
  using Slot = async::WatchSender<std::optional<nlohmann::json>>;
  PublicationQueue(Slot sender, async::TaskHandle<GraphUploadMetrics> task);

  std::optional<Slot> sender_;
  std::optional<async::TaskHandle<GraphUploadMetrics>> task_;
};

}  // namespace node_lib::graph::publication
