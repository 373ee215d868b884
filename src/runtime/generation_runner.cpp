#include "runtime/generation_runner.hpp"

#include "platform/process/run.hpp"
#include "support/json_read.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace node_lib::ostrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTextPrefix = "Generating (";
constexpr std::string_view kLineEnds = "\r\n";

json::Outcome read_progress_event(json::Value v, ProgressEvent& out) {
  json::ObjectReader r(v, "struct ProgressEvent");
  r.optional("event", out.event);
  r.optional("stage", out.stage);
  r.optional("step", out.step);
  r.optional("total_steps", out.total_steps);
  return r.finish();
}

// A decimal u32: an optional "+", then one or more digits, nothing else, no overflow.
std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "Generating (<step>/<total>)": the runtime counts these steps from 1 already.
std::optional<JobProgressUpdate> text_update(std::string_view line) {
  if (!line.starts_with(kTextPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kTextPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total_part = rest.substr(slash + 1);
  if (!total_part.ends_with(')')) return std::nullopt;
  total_part.remove_suffix(1);
  const auto step = parse_count(text::trim_unicode(rest.substr(0, slash)));
  const auto total = parse_count(text::trim_unicode(total_part));
  if (!step || !total || *total == 0) return std::nullopt;
  return JobProgressUpdate{std::min(*step, *total), *total};
}

// A JSON denoising event: its zero-based step becomes the count of steps done.
std::optional<JobProgressUpdate> json_update(std::string_view line) {
  const auto event = parse_progress_json_event(line);
  if (!event || (event->event && *event->event != "progress")) return std::nullopt;
  if (!event->stage || !event->step || !event->total_steps) return std::nullopt;
  const std::uint32_t total = *event->total_steps;
  if (*event->stage != "denoising" || total == 0) return std::nullopt;
  const std::uint32_t done =
      *event->step == std::numeric_limits<std::uint32_t>::max() ? *event->step : *event->step + 1;
  return JobProgressUpdate{std::min(done, total), total};
}

}  // namespace

std::optional<ProgressEvent> parse_progress_json_event(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  ProgressEvent event;
  if (read_progress_event(doc->root(), event)) return std::nullopt;
  return event;
}

std::optional<JobProgressUpdate> denoising_update_for_line(std::string_view line) {
  const std::string_view trimmed = text::trim_unicode(line);
  // A line that is not a readable event gets nothing from the text form either: that form never
  // starts with "{".
  if (trimmed.starts_with('{')) return json_update(trimmed);
  return text_update(trimmed);
}

void ProgressLineScanner::push_chunk(std::string_view chunk, const Callback& callback) {
  while (!chunk.empty()) {
    const auto end = chunk.find_first_of(kLineEnds);
    if (end == std::string_view::npos) {
      if (!skipping_) pending_.append(chunk);
      if (pending_.size() > kMaxPendingLine) {
        pending_.clear();
        skipping_ = true;
      }
      return;
    }
    if (skipping_) {
      skipping_ = false;
    } else if (pending_.empty()) {
      scan_line(chunk.substr(0, end), callback);
    } else {
      pending_.append(chunk.substr(0, end));
      scan_line(pending_, callback);
      pending_.clear();
    }
    chunk.remove_prefix(end + 1);
  }
}

void ProgressLineScanner::scan_line(std::string_view bytes, const Callback& callback) {
  const auto update = denoising_update_for_line(text::utf8_lossy(bytes));
  if (!update || (last_ && *last_ == *update)) return;
  last_ = update;
  if (callback) callback(*update);
}

void StderrTail::push(std::string_view chunk) {
  if (chunk.size() >= kTailBytes) {
    bytes_.assign(chunk.substr(chunk.size() - kTailBytes));
    return;
  }
  bytes_.append(chunk);
  if (bytes_.size() > kTailBytes) bytes_.erase(0, bytes_.size() - kTailBytes);
}

std::string StderrTail::text() const {
  return std::string(text::trim_unicode(text::utf8_lossy(bytes_)));
}

GenerationProcessGuard::~GenerationProcessGuard() {
  if (armed_) (void)group_.kill();
}

Awaitable<Status> run_streaming_with_progress(platform::Command command, std::string label,
                                              std::optional<JobProgressSender> progress) {
  command.stdout_mode = platform::Stdio::piped;
  command.stderr_mode = platform::Stdio::piped;
  command.new_process_group = true;
  command.kill_on_drop = platform::KillOnDrop::group;
  const async::Executor ex = co_await asio::this_coro::executor;
  auto starting = platform::spawn_async(command, ex);
  auto child = co_await std::move(starting);
  if (!child) co_return std::move(child).error();
  // Everything the sinks touch is declared before the run, so it outlives the run's frame when
  // this call is dropped; the guard goes last of all.
  GenerationProcessGuard guard(child->process_group());
  ProgressLineScanner scanner;
  StderrTail tail;
  const ProgressLineScanner::Callback send = [&progress](const JobProgressUpdate& update) {
    if (progress) (void)progress->send(update);
  };
  platform::RunOptions options;
  // Drained so that a chatty child never blocks on a full pipe; never kept.
  options.stdout_sink = [](std::string_view) {};
  options.stderr_sink = [&scanner, &tail, &send](std::string_view piece) {
    tail.push(piece);
    scanner.push_chunk(piece, send);
  };
  auto collecting = platform::collect(std::move(*child), std::move(options));
  auto ran = co_await std::move(collecting);
  if (!ran) co_return std::move(ran).error();
  // Waited for and drained: from here on the group is not signalled, whatever is left in it.
  guard.disarm();
  if (std::get<platform::Output>(*ran).status.success()) co_return Status{};
  co_return Error("ostrel " + label + " generate failed: " + tail.text());
}

}  // namespace node_lib::ostrel
