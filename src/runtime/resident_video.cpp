/*
 * Keeps one video session child running between jobs, so that a later job can use it without a new
 * start. request decides whether a job fits the session and translates it, or gives nothing. Under
 * the pool's lock, Pool::generate drops a session that has ended or belongs to another executable,
 * probes and starts a new one if needed, and has Session::run exchange one JSON line each way.
 * Success puts the session back and arms an idle timer, failure discards it. generation_ tells a
 * timer whether it still belongs to the latest served job.
 */
#include "runtime/resident_video.hpp"

#include "platform/process/child_process.hpp"
#include "platform/process/run.hpp"
#include "runtime/invoke.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/task.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

namespace node_lib::resident_video {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDefaultFps = 24;
constexpr std::int64_t kDefaultSeed = 10;
constexpr float kDefaultStrength = 1.0F;
constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kReadChunk = 4096;
// Bounds for what a misbehaving runtime can make the node hold or wait for.
constexpr std::size_t kMaxProbeOutput = 1 << 20;
constexpr std::size_t kMaxResponseLine = 1 << 20;
// After the session's standard output ended, how long its last standard-error bytes may take to
// arrive for the failure text.
constexpr auto kTailSettle = std::chrono::seconds(1);
// A child killed with SIGKILL is gone at once; this only bounds a stuck kernel.
constexpr auto kReapLimit = std::chrono::seconds(5);

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

// The lower bound keeps out 0, which the remainder alone would accept. 1280 passes; 720 does not,
// as 720 % 64 is 16.
bool whole_multiple_of_64(std::uint32_t v) { return v >= 64 && v % 64 == 0; }

// NaN fails the comparison and is refused.
bool strength_ok(float v) { return v >= 0.0F && v <= 1.0F; }

// The frame count for a job, or nothing when its duration or frame count does not fit.
std::optional<std::uint32_t> frame_count(const protocol::JobRequest& job, std::uint32_t fps) {
  if (job.duration_seconds) {
    const double duration = *job.duration_seconds;
    // NaN would slip through both range comparisons, hence the isfinite test. A duration together
    // with an explicit frame count is refused.
    if (!std::isfinite(duration) || duration < 1.0 || duration > 20.0 || job.num_frames) return std::nullopt;
    // Rounds to the nearest count of the form 8k + 1. Two seconds at 24 fps are 48 frames: (48 -
    // 1) / 8 = 5.875, k = 6, result 49. One second at 5 fps is raised from 5 to 9 frames, which
    // gives k = 1 and result 9.
    const double k = std::round((std::max(duration * fps, 9.0) - 1.0) / 8.0);
    return 8 * static_cast<std::uint32_t>(std::max(1.0, k)) + 1;
  }
  // The remainder test alone would accept 1, so the minimum of 9 is tested too: 9, 17 and 121
  // pass, 1 and 24 do not.
  if (!job.num_frames || *job.num_frames % 8 != 1 || *job.num_frames < 9) return std::nullopt;
  return *job.num_frames;
}

// Only a mode that is a string other than "single" gives false; an absent value, a non-object and
// a missing or non-string mode all count as single. The is_string test has to precede get_ref,
// which throws on another type.
bool continuity_single(const std::optional<nlohmann::json>& continuity) {
  if (!continuity || !continuity->is_object()) return true;
  const auto mode = continuity->find("mode");
  return mode == continuity->end() || !mode->is_string() || mode->get_ref<const std::string&>() == "single";
}

bool is_text(const std::optional<json::Value>& v, std::string_view expected) {
  return v && v->is_string() && v->as_string() == expected;
}

// The session's last standard-error text, at most kTailBytes of valid UTF-8.
using Tail = std::string;

void keep_tail(Tail& tail, std::string_view chunk) {
  tail += text::utf8_lossy(chunk);
  if (tail.size() <= kTailBytes) return;
  // With 4100 bytes held, cut starts at 4; if bytes 4 and 5 continue a character, cut moves on to
  // 6 and 4094 bytes remain.
  std::size_t cut = tail.size() - kTailBytes;
  // Never split a character: skip continuation bytes.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

// Runs beside the session for as long as standard error is open, so that a talkative child does
// not block on a full pipe. A read error ends it just as the end of the stream does; the text
// gathered so far stays in tail.
Awaitable<void> read_stderr(platform::PipeReader err, std::shared_ptr<Tail> tail) {
  for (;;) {
    auto chunk = co_await err.read_chunk(kReadChunk);
    if (!chunk || chunk->empty()) co_return;
    keep_tail(*tail, *chunk);
  }
}

// Whether "video session --help" names the session's cache option. Errors: the start's or the
// collection's text; a time-out or a failing exit means no.
Awaitable<Result<bool>> probe(std::string executable, async::Duration limit) {
  auto cmd = ostrel::collecting_command(std::move(executable), {"video", "session", "--help"},
                                        platform::Stdio::inherit, platform::KillOnDrop::child);
  platform::RunOptions options;
  options.time_limit = limit;
  options.max_output = kMaxProbeOutput;
  auto ran = co_await platform::run(std::move(cmd), std::move(options));
  if (!ran) co_return std::move(ran).error();
  const platform::Output* out = platform::finished(*ran);
  // False is an ordinary answer, which generate turns into PoolOutcome::unavailable; the error
  // above ends the job instead.
  if (out == nullptr || !out->status.success()) co_return false;
  co_return text::utf8_lossy(out->stdout_data).find(kSupportMarker) != std::string::npos;
}

std::string os_text(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

}  // namespace

// One running session child. Discarding it kills the child's whole group, whatever state it is in.
class Session {
 public:
  Session(platform::Child child, platform::PipeWriter in, platform::PipeReader out, std::shared_ptr<Tail> tail,
          async::TaskHandle<void> stderr_task, fs::path executable)
      : child_(std::move(child)),
        stdin_(std::move(in)),
        stdout_(std::move(out)),
        tail_(std::move(tail)),
        stderr_task_(std::move(stderr_task)),
        executable_(std::move(executable)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Sends the kills without waiting for the child to be gone, as a destructor cannot await.
  // Pool::stop goes through kill_and_wait first for that reason.
  ~Session() {
    stderr_task_.abort();
    (void)child_.kill_group();
    (void)child_.kill();
    stdin_.close();
    stdout_.close();
  }

  const fs::path& executable() const { return executable_; }
  bool exited() { return child_.try_wait().has_value(); }
  // Kills the group and waits (bounded) until the child is gone.
  Awaitable<void> kill_and_wait() {
    (void)child_.kill_group();
    (void)child_.kill();
    auto waiting = child_.wait();
    (void)co_await async::with_timeout(kReapLimit, std::move(waiting));
  }

  // Sends one request and checks the response; success once the output file is in place.
  Awaitable<Status> run(const ResidentRequest& request, const fs::path& output) {
    // One line goes out and one comes back, so two runs must not overlap on a session: their
    // responses could be swapped. The pool's lock sees to that.
    const std::string line = request_line(request);
    auto written = co_await stdin_.write_all(line);
    if (!written) co_return written;
    auto read = co_await stdout_.read_line(kMaxResponseLine);
    if (!read) co_return std::move(read).error();
    // An empty optional is the end of the stream, not a read error: the child closed its output
    // without answering, and its standard error is the best explanation left.
    if (!*read) {
      std::string tail = co_await settled_tail();
      co_return Error("LTX session closed without a response: " + tail);
    }
    const std::string& response = **read;
    if (!text::is_valid_utf8(response)) co_return Error("stream did not contain valid UTF-8");
    auto doc = json::parse(response);
    if (!doc) co_return std::move(doc).error();
    const json::Value root = doc->root();
    // The id is compared before the status is looked at, so a response to another request is not
    // reported as this job's result or failure.
    if (!is_text(root.find_last("id"), request.id)) co_return Error("LTX session response id mismatch");
    const auto status = root.find_last("status");
    if (is_text(status, "error")) {
      const auto error = root.find_last("error");
      const std::string why = error && error->is_string() ? std::string(error->as_string()) : "unknown error";
      co_return Error("LTX session generation failed: " + why);
    }
    if (!is_text(status, "result") || !is_text(root.find_last("output"), request.output)) {
      co_return Error("LTX session returned an unexpected result");
    }
    // A "result" response alone is not enough; the file itself must be regular and hold at least
    // one byte. fs::status follows links, so a link to a regular file passes.
    std::error_code ec;
    const auto st = fs::status(output, ec);
    if (ec) co_return Error(os_text(ec));
    if (st.type() != fs::file_type::regular) co_return Error("LTX session output is missing or empty");
    const auto size = fs::file_size(output, ec);
    if (ec) co_return Error(os_text(ec));
    if (size == 0) co_return Error("LTX session output is missing or empty");
    co_return Status{};
  }

 private:
  // The trimmed tail, once the reader has taken what the ended child left on standard error.
  Awaitable<std::string> settled_tail() {
    // Standard output can end before the reader has taken the last error bytes. After a time-out
    // the tail is used as it stands.
    auto joined = stderr_task_.join();
    (void)co_await async::with_timeout(kTailSettle, std::move(joined));
    co_return std::string(text::trim_unicode(*tail_));
  }

  platform::Child child_;
  platform::PipeWriter stdin_;
  platform::PipeReader stdout_;
  // Shared with read_stderr, whose own reference keeps the text alive until that coroutine is
  // gone.
  std::shared_ptr<Tail> tail_;
  async::TaskHandle<void> stderr_task_;
  fs::path executable_;
};

namespace {

Awaitable<Result<std::unique_ptr<Session>>> start(std::string executable, async::Executor ex) {
  platform::Command cmd;
  cmd.program = executable;
  cmd.args = {"video", "session", "--model", std::string(kModel), "--quiet"};
  cmd.stdin_mode = platform::Stdio::piped;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  // A group of its own lets a kill also reach processes the child has started. With the group kill
  // on drop, the early returns below leave no child running.
  cmd.new_process_group = true;
  cmd.kill_on_drop = platform::KillOnDrop::group;
  auto starting = platform::spawn_async(std::move(cmd), ex);
  auto child = co_await std::move(starting);
  if (!child) co_return std::move(child).error();
  auto in = child->take_stdin();
  if (!in) co_return Error("LTX session stdin unavailable");
  auto out = child->take_stdout();
  if (!out) co_return Error("LTX session stdout unavailable");
  auto err = child->take_stderr();
  if (!err) co_return Error("LTX session stderr unavailable");
  auto tail = std::make_shared<Tail>();
  auto reader = read_stderr(std::move(*err), tail);
  auto task = async::spawn_task(ex, std::move(reader));
  co_return std::make_unique<Session>(std::move(*child), std::move(*in), std::move(*out), std::move(tail),
                                      std::move(task), fs::path(executable));
}

// Holds the pool only weakly while asleep, so a pending timer does not keep it alive.
Awaitable<void> idle_stop(std::weak_ptr<Pool> owner, std::uint64_t generation, async::Duration idle) {
  co_await async::sleep_for(idle);
  if (auto pool = owner.lock()) co_await pool->close_if_idle(generation);
}

}  // namespace

// A job that does not fit gives nothing, with no reason attached. The file system is not touched:
// paths are taken as given, and only the output must be absolute.
std::optional<ResidentRequest> request(const protocol::JobRequest& job, std::string_view model,
                                       std::string_view job_id, const fs::path& output,
                                       const std::optional<fs::path>& start_image,
                                       const std::optional<fs::path>& end_image) {
  if (job.kind != protocol::JobKind::video || model != kModel) return std::nullopt;
  if (job.negative_prompt && !blank(*job.negative_prompt)) return std::nullopt;
  if (job.input_audio_url || (job.reference_image_urls && !job.reference_image_urls->empty())) return std::nullopt;
  if (job.variant != kVariant) return std::nullopt;
  // The request line has no field for guidance, shift or steps, so a job asking for other values
  // than those accepted here would have them silently ignored.
  if ((job.guidance_scale && *job.guidance_scale != 1.0F) || (job.shift && *job.shift != 1.0F)) return std::nullopt;
  if (!job.adapter_selections.empty() || !job.keyframes.empty()) return std::nullopt;
  if (!continuity_single(job.continuity)) return std::nullopt;
  if (job.steps != 0 && job.steps != 8) return std::nullopt;
  if (blank(job.prompt) || !whole_multiple_of_64(job.width) || !whole_multiple_of_64(job.height)) return std::nullopt;
  if (!output.is_absolute()) return std::nullopt;
  if (end_image && !start_image) return std::nullopt;
  const std::uint32_t fps = job.fps.value_or(kDefaultFps);
  // frame_count relies on this range: 20 seconds at 60 fps, its largest case, gives 1201 frames.
  if (fps < 1 || fps > 60) return std::nullopt;
  const auto frames = frame_count(job, fps);
  if (!frames) return std::nullopt;
  const float image_strength = job.input_strength.value_or(kDefaultStrength);
  const float end_strength = job.end_image_strength.value_or(kDefaultStrength);
  // Checked even without the images they belong to.
  if (!strength_ok(image_strength) || !strength_ok(end_strength)) return std::nullopt;

  ResidentRequest out;
  out.id = std::string(job_id);
  out.prompt = job.prompt;
  out.output = output.string();
  out.width = job.width;
  out.height = job.height;
  out.num_frames = *frames;
  out.fps = fps;
  out.seed = job.seed.value_or(kDefaultSeed);
  // A strength is passed on only together with its image.
  if (start_image) {
    out.image = start_image->string();
    out.image_strength = static_cast<double>(image_strength);
  }
  if (end_image) {
    out.end_image = end_image->string();
    out.end_image_strength = static_cast<double>(end_strength);
  }
  return out;
}

std::string request_line(const ResidentRequest& r) {
  // Keys in ascending byte order, as the session's protocol has them.
  std::string line = json::write_object([&](json::ObjectWriter& o) {
    o.field("end_image", r.end_image).field("end_image_strength", r.end_image_strength);
    o.field("fps", r.fps).field("height", r.height).field("id", r.id);
    o.field("image", r.image).field("image_strength", r.image_strength);
    o.field("num_frames", r.num_frames).field("output", r.output).field("prompt", r.prompt);
    o.field("seed", r.seed).field("width", r.width);
  });
  // The newline ends the request. Line breaks within the prompt are escaped in JSON and cannot end
  // it early.
  line += '\n';
  return line;
}

// Defined here because destroying the session pointer needs Session as a complete type.
Pool::Pool() = default;
Pool::~Pool() = default;

bool Pool::has_session() const { return session_ != nullptr; }

// The caller must hold lock_; taking it here would make generate, close and close_if_idle wait for
// themselves. session_ is emptied before the wait, so a stop dropped halfway still kills the child
// through the local's destructor.
Awaitable<void> Pool::stop() {
  std::unique_ptr<Session> session = std::move(session_);
  if (!session) co_return;
  co_await session->kill_and_wait();
}

Awaitable<Result<PoolOutcome>> Pool::generate(std::string executable, ResidentRequest request, fs::path output,
                                              Timings timings) {
  auto self = shared_from_this();
  auto guard = co_await lock_.lock();
  if (session_ && session_->executable() != fs::path(executable)) co_await stop();
  if (session_ && session_->exited()) co_await stop();
  if (!session_) {
    // Only a new child needs the probe; a job that reuses a session skips it.
    auto supported = co_await probe(executable, timings.probe_limit);
    if (!supported) co_return std::move(supported).error();
    if (!*supported) co_return PoolOutcome::unavailable;
    const async::Executor ex = co_await asio::this_coro::executor;
    auto starting = start(executable, ex);
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();
    session_ = std::move(*started);
  }
  // Held by this job alone while it runs: a cancelled or failed job takes the session down with it.
  std::unique_ptr<Session> session = std::move(session_);
  auto ran = co_await session->run(request, output);
  if (!ran) co_return std::move(ran).error();
  session_ = std::move(session);
  // fetch_add returns the old value, so + 1 gives the number just stored. From 4 the counter goes
  // to 5 and this timer carries 5; the next served job makes it 6, and a timer with 5 then does
  // nothing.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  auto idle = idle_stop(weak_from_this(), generation, timings.idle);
  idle_ = async::spawn_task(co_await asio::this_coro::executor, std::move(idle));
  co_return PoolOutcome::served;
}

Awaitable<void> Pool::close() {
  // Before waiting for the lock, so that an idle task already waiting for it no longer acts.
  generation_.fetch_add(1);
  // A pending idle stop could no longer act anyway; it need not hold a timer.
  idle_ = {};
  auto self = shared_from_this();
  // A running job is not interrupted: generate holds the lock to its end, and the session it puts
  // back is stopped here.
  auto guard = co_await lock_.lock();
  co_await stop();
}

Awaitable<void> Pool::close_if_idle(std::uint64_t generation) {
  auto self = shared_from_this();
  auto guard = co_await lock_.lock();
  // Compared only once the lock is held, because a job served during the wait has moved the
  // counter on and its session must stay.
  if (generation_.load() != generation) co_return;
  generation_.fetch_add(1);
  co_await stop();
}

std::shared_ptr<Pool> pool() {
  // Never destroyed: a session must not be torn down after the node executor is gone at exit.
  static auto* const slot = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *slot;
}

Awaitable<Result<PoolOutcome>> generate_in_pool(std::string executable, ResidentRequest request, fs::path output,
                                                Timings timings) {
  auto p = pool();
  auto out = co_await p->generate(std::move(executable), std::move(request), std::move(output), timings);
  co_return out;
}

Awaitable<void> close() {
  // Creates the pool if no job has done so yet; closing it then finds no session to stop.
  auto p = pool();
  co_await p->close();
}

}  // namespace node_lib::resident_video
