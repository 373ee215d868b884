/*
 * Runs a background coroutine that turns the newest watched worker event into one publisher pass.
 * The queue and the task share a one-value watch slot: observe overwrites it, the task takes from
 * it, and closing it ends the loop. A normal end sends a flush and closes the slot before joining;
 * a cancel or a drop aborts the task while the slot is still open. A failed pass is logged and the
 * loop goes on.
 */
#include "graph/publication.hpp"

#include "graph/https_only.hpp"

#include <cstdio>
#include <utility>

namespace node_lib::graph::publication {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using Slot = async::WatchSender<std::optional<Json>>;
using SlotReader = async::WatchReceiver<std::optional<Json>>;
using Log = std::function<void(std::string)>;

class SteadyClock final : public PublicationClock {
 public:
  async::Clock::time_point now() const override { return async::Clock::now(); }
  async::Awaitable<void> sleep_until(async::Clock::time_point t) override { co_await async::sleep_until(t); }
};

bool has_type(const Json& event, std::string_view type) {
  if (!event.is_object()) return false;
  const auto it = event.find("type");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

void write_stderr(std::string line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

async::Awaitable<GraphUploadMetrics> publish(Publisher publisher, SlotReader slot,
                                             std::shared_ptr<PublicationClock> clock, Log log) {
  // Already due, so the first preview is not delayed.
  auto next_preview = clock->now();
  for (;;) {
    const bool fresh = co_await slot.changed();
    if (!fresh) break;
    std::optional<Json> value = slot.get_and_update();
    if (!value) continue;
    if (has_type(*value, "preview_ready")) {
      // A preview passed at 10.0 s sets the next to 11.0 s, so one taken at 10.3 s waits 0.7 s.
      // Events of other types skip this branch.
      if (clock->now() < next_preview) co_await clock->sleep_until(next_preview);
      // The newest event wins, whatever its type; once the slot is closed its last value is the
      // loop's next.
      if (slot.has_changed() && slot.sender_alive()) {
        std::optional<Json> newer = slot.get_and_update();
        if (newer) value = std::move(newer);
      }
      // Set before the pass, so the interval runs from start to start, not from the end of an
      // upload.
      next_preview = clock->now() + kPreviewInterval;
    }
    auto passed = co_await publisher.pass(std::move(*value));
    if (!passed) log("Graph media publication deferred: " + passed.error().message() + "\n");
  }
  co_return publisher.counters();
}

async::Awaitable<GraphUploadMetrics> finish_task(std::optional<Slot> sender,
                                                 std::optional<async::TaskHandle<GraphUploadMetrics>> task) {
  // The flush names no node and no artifact, so its pass works from the run record and the
  // previews already held. It may replace an unread event in the slot; finished outputs come from
  // the record, not from events.
  if (sender && *sender) sender->send(Json{{"type", "publication_flush"}});
  sender.reset();
  if (!task || !*task) co_return GraphUploadMetrics{};
  auto joined = co_await task->join();
  if (!joined) co_return GraphUploadMetrics{};
  co_return *joined;
}

async::Awaitable<void> cancel_task(std::optional<Slot> sender,
                                   std::optional<async::TaskHandle<GraphUploadMetrics>> task) {
  if (task && *task) {
    task->abort();
    auto joined = co_await task->join();
    (void)joined;
  }
  sender.reset();
}

}  // namespace

std::shared_ptr<PublicationClock> steady_publication_clock() { return std::make_shared<SteadyClock>(); }

bool watched(const Json& event) {
  return has_type(event, "node_finished") || has_type(event, "preview_ready") || has_type(event, "artifact_ready");
}

Json pending_event(Json event) {
  // has_type is false for anything but an object, so the edits below cannot throw on an array or a
  // string.
  if (!has_type(event, "artifact_ready") && !has_type(event, "preview_ready")) return event;
  event.erase("artifact");
  event["type"] = "node_diagnostic";
  event["message"] = "Preparing media for delivery";
  return event;
}

Result<PublicationQueue> PublicationQueue::start(async::Executor ex, std::string upload_base, fs::path run_dir,
                                                 PublicationOptions options) {
  if (Status tls = require_https(upload_base); !tls) return std::move(tls).error();
  auto client = publication_client(std::move(options.roots));
  if (!client) return std::move(client).error();
  auto clock = options.clock ? std::move(options.clock) : steady_publication_clock();
  Log log = options.log ? std::move(options.log) : Log(write_stderr);
  auto [sender, reader] = async::make_watch<std::optional<Json>>(std::nullopt);
  Publisher publisher(std::move(upload_base), std::move(run_dir), std::move(*client));
  auto body = publish(std::move(publisher), std::move(reader), std::move(clock), std::move(log));
  auto task = async::spawn_task(ex, std::move(body));
  return PublicationQueue(std::move(sender), std::move(task));
}

PublicationQueue::PublicationQueue(Slot sender, async::TaskHandle<GraphUploadMetrics> task)
    : sender_(std::move(sender)), task_(std::move(task)) {}

PublicationQueue& PublicationQueue::operator=(PublicationQueue&& other) noexcept {
  if (this != &other) {
    // Memberwise assignment would follow declaration order and close the old slot first; the old
    // task has to go before it.
    task_.reset();
    sender_.reset();
    task_ = std::move(other.task_);
    sender_ = std::move(other.sender_);
  }
  return *this;
}

PublicationQueue::~PublicationQueue() {
  // The task goes first: it must not take the closing of its slot for the end of the job.
  task_.reset();
  sender_.reset();
}

void PublicationQueue::observe(const Json& event) {
  // The second test asks the sender itself, since an optional that was moved from still counts as
  // holding a value.
  if (!sender_ || !*sender_ || !watched(event)) return;
  sender_->send(std::optional<Json>(event));
}

async::Awaitable<GraphUploadMetrics> PublicationQueue::finish() && {
  // The members move into the coroutine's parameters at the call and are left empty, so the queue
  // may be destroyed while the result is awaited.
  return finish_task(std::exchange(sender_, std::nullopt), std::exchange(task_, std::nullopt));
}

async::Awaitable<void> PublicationQueue::cancel() && {
  return cancel_task(std::exchange(sender_, std::nullopt), std::exchange(task_, std::nullopt));
}

}  // namespace node_lib::graph::publication
