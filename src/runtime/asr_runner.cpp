#include "runtime/asr_runner.hpp"

#include "support/race.hpp"
#include "support/task.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

namespace node_lib::asr_stream {

namespace {

using Kind = SessionControl::Kind;
using Clock = async::Clock;

Awaitable<void> either(Awaitable<void> a, Awaitable<void> b) {
  const std::size_t winner = co_await async::first_of(std::move(a), std::move(b));
  (void)winner;
}

// How the session closes: whether the runtime must be killed first, and the node's own event.
struct Closing {
  bool kill = true;
  std::optional<nlohmann::json> event;
};

class Runner {
 public:
  Runner(SessionInputs in, SessionLimits limits) : in_(std::move(in)), limits_(limits) {}

  Awaitable<void> run() {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Start order: the tail, the audio writer, the event channel with its reader, the stderr keeper.
    tail_ = std::make_shared<StderrTail>();
    auto writer_body = write_audio(std::move(in_.stdin_pipe), std::move(in_.audio), in_.queued_bytes, in_.control_rx);
    writer_ = async::spawn_task(ex, std::move(writer_body));
    auto [items_tx, items_rx] = async::make_unbounded_queue<CliItem>();
    items_ = std::move(items_rx);
    auto reader_body = read_stdout(std::move(in_.stdout_pipe), std::move(items_tx));
    reader_ = async::spawn_task(ex, std::move(reader_body));
    auto keeper_body = retain_stderr(std::move(in_.stderr_pipe), tail_);
    keeper_ = async::spawn_task(ex, std::move(keeper_body));
    started_ = Clock::now();
    next_tick_ = started_;

    std::optional<Closing> closing;
    while (!closing) {
      closing = on_control();
      if (!closing) closing = on_items();
      if (!closing && Clock::now() >= next_tick_) {
        advance_tick();
        closing = co_await on_tick();
      }
      if (closing) break;
      // Any of the three may wake the loop; each pass looks at all of them.
      bool items_ended = false;
      auto control_wait = detail::until_changed(&in_.control_rx);
      auto wake = stdout_open_ ? either(detail::until_ready(&items_, &items_ended), std::move(control_wait))
                               : std::move(control_wait);
      auto tick = async::sleep_until(next_tick_);
      co_await either(std::move(wake), std::move(tick));
      if (items_ended) stdout_open_ = false;
    }
    auto ending = finish(std::move(*closing));
    co_await std::move(ending);
  }

 private:
  // A: the latest control value. Running and Finish can be looked at again without harm.
  std::optional<Closing> on_control() {
    const SessionControl now = in_.control_rx.get_and_update();
    switch (now.kind) {
      case Kind::running:
        return std::nullopt;
      case Kind::finish:
        if (!stop_deadline_) stop_deadline_ = Clock::now() + limits_.stop_grace;
        return std::nullopt;
      case Kind::cancel:
        return Closing{true, cancellation_event()};
      case Kind::fail:
        return Closing{true, error_event(now.code, now.message)};
    }
    return std::nullopt;
  }

  // B: every item the stdout reader has handed over so far.
  std::optional<Closing> on_items() {
    while (stdout_open_) {
      auto item = items_.try_receive();
      if (!item) return std::nullopt;
      if (auto* fault = std::get_if<CliFault>(&*item)) {
        return Closing{true, error_event(kInvalidCliEvent, fault->text)};
      }
      if (std::holds_alternative<CliEnd>(*item)) {
        stdout_open_ = false;
        return std::nullopt;
      }
      on_event(std::move(std::get<CliEvent>(*item).event));
    }
    return std::nullopt;
  }

  void on_event(nlohmann::json event) {
    if (finished_) return;
    const std::string type = event.value("type", std::string());
    if (type == "ready") {
      ready_ = true;
      in_.last_activity->store(now_ms());
    }
    send_event(in_.writer, in_.session_id, std::move(event));
    if (type == "final" || type == "error") {
      finished_ = true;
      stop_deadline_ = Clock::now() + limits_.stop_grace;
    }
  }

  // C: the runtime's state and the time limits.
  Awaitable<std::optional<Closing>> on_tick() {
    if (auto status = in_.child.try_wait()) {
      if (!finished_) {
        // What the runtime wrote just before it exited comes first: a last "final" or "error"
        // makes this an ordinary end.
        co_await drain_after_exit();
        if (auto closing = on_items()) co_return closing;
      }
      if (finished_) co_return Closing{false, std::nullopt};
      co_return Closing{false, error_event(kSubprocessFailed, exit_message(*status))};
    }
    const auto now = Clock::now();
    if (finished_) {
      if (stop_deadline_ && now >= *stop_deadline_) co_return Closing{true, std::nullopt};
      co_return std::nullopt;
    }
    if (!stop_deadline_) {
      const std::uint64_t last = in_.last_activity->load();
      const std::uint64_t wall = now_ms();
      const std::uint64_t quiet = wall >= last ? wall - last : 0;
      if (ready_ && quiet >= static_cast<std::uint64_t>(limits_.idle.count())) {
        in_.control.set(SessionControl::fail(kIdleTimeout, "no audio received for 30 seconds"));
      } else if (now - started_ >= limits_.session) {
        in_.control.set(SessionControl::finish());
        stop_deadline_ = now + limits_.stop_grace;
      }
      co_return std::nullopt;
    }
    if (now >= *stop_deadline_) {
      co_return Closing{true, error_event(kStopTimeout, "ostrel did not finish within 15 seconds")};
    }
    co_return std::nullopt;
  }

  // Lets the stdout reader and the stderr keeper reach the end of what the exited runtime wrote,
  // for at most the exit drain (something else may still hold the pipes).
  Awaitable<void> drain_after_exit() {
    const auto until = Clock::now() + limits_.exit_drain;
    auto reader_done = reader_.join();
    const auto read = co_await async::with_timeout(until - Clock::now(), std::move(reader_done));
    (void)read;
    auto keeper_done = keeper_.join();
    const auto kept = co_await async::with_timeout(until - Clock::now(), std::move(keeper_done));
    (void)kept;
  }

  std::string exit_message(const platform::ExitStatus& status) const {
    const std::string tail = text::utf8_lossy(tail_->text());
    const std::string_view trimmed = text::trim_unicode(tail);
    std::string message = "ostrel exited with " + status.to_string();
    if (!trimmed.empty()) message += ": " + std::string(trimmed);
    return message;
  }

  void advance_tick() {
    const auto now = Clock::now();
    next_tick_ += limits_.tick;
    // A late tick is not made up for in a burst.
    if (next_tick_ <= now) next_tick_ = now + limits_.tick;
  }

  Awaitable<void> finish(Closing closing) {
    if (closing.kill || !finished_) (void)in_.child.kill();
    auto exited = in_.child.wait();
    const auto status = co_await std::move(exited);
    (void)status;
    if (closing.event) {
      send_event(in_.writer, in_.session_id, std::move(*closing.event));
      finished_ = true;
    }
    co_await stop(&writer_);
    co_await stop(&reader_);
    co_await stop(&keeper_);
    // Whatever the reader still held is discarded with the channel.
    items_ = async::QueueReceiver<CliItem>();
    in_.permit.release();
  }

  template <typename T>
  static Awaitable<void> stop(async::TaskHandle<T>* task) {
    task->abort();
    auto joined = task->join();
    const auto ended = co_await std::move(joined);
    (void)ended;
  }

  SessionInputs in_;
  SessionLimits limits_;
  std::shared_ptr<StderrTail> tail_;
  async::TaskHandle<Status> writer_;
  async::TaskHandle<void> reader_;
  async::TaskHandle<void> keeper_;
  async::QueueReceiver<CliItem> items_;
  bool stdout_open_ = true;
  bool ready_ = false;
  bool finished_ = false;
  Clock::time_point started_;
  Clock::time_point next_tick_;
  std::optional<Clock::time_point> stop_deadline_;
};

}  // namespace

Awaitable<void> run_session(SessionInputs inputs, SessionLimits limits) {
  auto runner = std::make_unique<Runner>(std::move(inputs), limits);
  auto body = runner->run();
  co_await std::move(body);
}

}  // namespace node_lib::asr_stream
