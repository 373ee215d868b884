// The runner's three companion tasks: audio writer, stdout reader and stderr keeper.
#include "runtime/asr_runner.hpp"

#include "support/json_untyped.hpp"
#include "support/race.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace node_lib::asr_stream {

namespace {

// A line may span several reads because `EventLines` joins the pieces, so this size bounds one
// read and not the length of an event.
constexpr std::size_t kStdoutBuffer = 8192;
constexpr std::size_t kStderrRead = 1024;

// Takes `payload` out of the count and writes it; a failure closes standard input.
Awaitable<Status> pass_on(platform::PipeWriter* in, std::string payload, QueuedBytes queued) {
  // Undoes the `fetch_add` made when the frame was queued. The count drops before the write, so a
  // payload being written no longer uses up the budget for waiting audio.
  queued->fetch_sub(payload.size());
  const std::string_view bytes = payload;
  // The write works on a view of `payload`, which lives in this coroutine's frame and so stays
  // valid until the write has finished.
  auto write = in->write_all(bytes);
  auto wrote = co_await std::move(write);
  if (!wrote) in->close();
  co_return wrote;
}

// One output line (its line feed included, if any) as the item for the runner.
CliItem line_item(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A blank line is not skipped: once its line ending is stripped, the empty text goes to the
  // parser like any other line.
  auto value = json::parse_untyped(line);
  if (!value) return CliFault{"CLI emitted malformed JSONL"};
  if (!valid_cli_event(*value)) return CliFault{"CLI emitted an invalid protocol-v1 event"};
  return CliEvent{std::move(*value)};
}

}  // namespace

namespace detail {
// Drops the result of `changed()`, because `write_audio` checks for itself whether the sender is
// still there.
Awaitable<void> until_changed(async::WatchReceiver<SessionControl>* control) {
  const bool written = co_await control->changed();
  (void)written;
}
}  // namespace detail

// Keeps only the last `kLimit` bytes. The cut counts bytes, so the kept text can begin in the
// middle of a line or character.
void StderrTail::append(std::string_view piece) {
  std::lock_guard lock(m_);
  tail_.append(piece);
  if (tail_.size() > kLimit) tail_.erase(0, tail_.size() - kLimit);
}

std::string StderrTail::text() const {
  std::lock_guard lock(m_);
  return tail_;
}

Awaitable<Status> write_audio(platform::PipeWriter stdin_pipe, async::QueueReceiver<std::string> audio,
                              QueuedBytes queued_bytes, async::WatchReceiver<SessionControl> control) {
  for (;;) {
    // The control value first: a stop or cancel overtakes audio still waiting.
    const SessionControl now = control.get_and_update();
    if (now.kind == SessionControl::Kind::finish) {
      // Closing comes before draining: no new payload can join the queue, so the loop below ends
      // once the audio accepted before the stop is written.
      audio.close();
      while (auto payload = audio.try_receive()) {
        auto wrote = co_await pass_on(&stdin_pipe, std::move(*payload), queued_bytes);
        if (!wrote) co_return wrote;
      }
      break;
    }
    // After a cancel or failure the waiting payloads are not written; standard input is just
    // closed.
    if (now.kind != SessionControl::Kind::running) break;
    // With every sender gone no further control value can come. A value set just before that still
    // counts as changed, so the loop goes round once more to act on it.
    if (!control.sender_alive() && !control.has_changed()) break;
    // Only one payload is written per round, so the control value is read again before the next.
    if (auto payload = audio.try_receive()) {
      auto wrote = co_await pass_on(&stdin_pipe, std::move(*payload), queued_bytes);
      if (!wrote) co_return wrote;
      continue;
    }
    bool ended = false;
    // Both waits only wake the loop. The payload is taken by `try_receive` in the next round, and
    // the control value is read there too, so it does not matter which wait came first.
    auto audio_wait = detail::until_ready(&audio, &ended);
    auto control_wait = detail::until_changed(&control);
    const std::size_t woke = co_await async::first_of(std::move(audio_wait), std::move(control_wait));
    (void)woke;
    // A control change that arrives together with the end of the audio still gets its round.
    if (ended && !control.has_changed()) break;
  }
  // Closing standard input tells the runtime that the audio is complete.
  stdin_pipe.close();
  co_return Status{};
}

// Cuts the chunk at line feeds and carries an unfinished line over to the next call. For the chunk
// "ab\ncd", "ab\n" becomes one item and "cd" stays in `line_`.
std::vector<CliItem> EventLines::feed(std::string_view chunk) {
  std::vector<CliItem> items;
  while (!stopped_ && !chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
    // Tested before appending, so `line_` never grows beyond the limit; the line feed counts too.
    // Lines completed earlier in the chunk are still returned ahead of the fault, and everything
    // after it is ignored.
    if (line_.size() + piece.size() > kMaxEventLine) {
      stopped_ = true;
      line_.clear();
      items.emplace_back(CliFault{"CLI JSONL event exceeded 64 KiB"});
      break;
    }
    line_.append(piece);
    chunk.remove_prefix(piece.size());
    if (nl == std::string_view::npos) break;
    // A malformed or invalid line yields a fault item but does not set `stopped_`, so the lines
    // after it are still read.
    items.push_back(line_item(line_));
    line_.clear();
  }
  return items;
}

// At the end of the stream, a last line without a line feed is judged like any other. After an
// overflow or an earlier call that returned an item there is nothing left to give.
std::optional<CliItem> EventLines::finish() {
  if (stopped_ || line_.empty()) return std::nullopt;
  stopped_ = true;
  auto item = line_item(line_);
  line_.clear();
  return item;
}

Awaitable<void> read_stdout(platform::PipeReader stdout_pipe, async::UnboundedSender<CliItem> items) {
  std::array<char, kStdoutBuffer> buf{};
  EventLines lines;
  while (!lines.stopped()) {
    const std::span<char> into(buf.data(), buf.size());
    auto got = co_await stdout_pipe.read_some(into);
    if (!got) {
      (void)items.send(CliFault{"could not read CLI stdout: " + got.error().message()});
      // A failed read abandons any partial line, and `CliEnd` still follows the fault.
      break;
    }
    if (*got == 0) {
      if (auto last = lines.finish(); last && !items.send(std::move(*last))) co_return;
      break;
    }
    for (auto& item : lines.feed(std::string_view(buf.data(), *got))) {
      if (!items.send(std::move(item))) co_return;  // the runner no longer receives
    }
  }
  (void)items.send(CliEnd{});
}

Awaitable<void> retain_stderr(platform::PipeReader stderr_pipe, std::shared_ptr<StderrTail> tail) {
  for (;;) {
    auto piece = co_await stderr_pipe.read_chunk(kStderrRead);
    // A read error ends the task as quietly as the end of the stream does. Until then it keeps
    // reading, although only the tail is kept, because a full pipe would block the child.
    if (!piece || piece->empty()) co_return;
    tail->append(*piece);
  }
}

}  // namespace node_lib::asr_stream
