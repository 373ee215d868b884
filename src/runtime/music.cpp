#include "runtime/music.hpp"

#include "platform/process/argument_text.hpp"
#include "platform/process/run.hpp"
#include "runtime/generation_files.hpp"
#include "runtime/invoke.hpp"
#include "runtime/resident_video.hpp"
#include "runtime/work_dir.hpp"
#include "support/blocking_pool.hpp"
#include "support/task.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"
#include "support/watch.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace node_lib::ostrel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Standard error is kept for the failure text: its first and its last 8 MiB, so a text of up to
// 16 MiB is kept whole and a longer one cannot exhaust memory; what lies between is read and dropped,
// so the child is never stopped for talking.
constexpr std::size_t kStderrEnd = 8u << 20;

class StderrEnds {
 public:
  void add(std::string_view piece) {
    const std::size_t to_head = std::min(piece.size(), kStderrEnd - head_.size());
    head_.append(piece.substr(0, to_head));
    piece.remove_prefix(to_head);
    if (piece.empty()) return;
    tail_.append(piece);
    // Trimmed only once it doubles: each byte is moved a bounded number of times.
    if (tail_.size() > 2 * kStderrEnd) {
      dropped_ += tail_.size() - kStderrEnd;
      tail_.erase(0, tail_.size() - kStderrEnd);
    }
  }
  std::string text() const {
    std::size_t dropped = dropped_;
    std::string_view tail = tail_;
    if (tail.size() > kStderrEnd) {
      dropped += tail.size() - kStderrEnd;
      tail.remove_prefix(tail.size() - kStderrEnd);
    }
    if (dropped == 0) return head_ + std::string(tail);
    return head_ + "\n[" + std::to_string(dropped) + " bytes left out]\n" + std::string(tail);
  }

 private:
  std::string head_;
  std::string tail_;
  std::size_t dropped_ = 0;
};

using MusicRunTask = async::TaskHandle<Result<platform::RunEnd>>;

// A run's hold on its output's name: the name is its own until the last copy goes, which is once the
// run has ended and what it wrote is gone or handed to its job.
using OutputClaim = std::shared_ptr<async::WatchSender<bool>>;

// The claims on output names, by name, for every executor (the watches are thread-safe).
class OutputClaims {
 public:
  // Ends once no run holds `output` (at once when none does), holding it from then on. A job re-sent
  // with the id of a dropped run that still drains thus waits for that run's end: the old run's end
  // cannot remove the new run's output, nor can the new run read the old audio.
  static Awaitable<OutputClaim> claim(fs::path output) {
    for (;;) {
      std::optional<async::WatchReceiver<bool>> holder = try_claim(output);
      if (!holder) break;
      // Nothing is ever written: the wait ends when the holder's claim goes.
      for (bool written = true; written;) {
        auto waiting = holder->changed();
        written = co_await std::move(waiting);
      }
    }
    auto [sender, receiver] = async::make_watch(false);
    {
      std::lock_guard lock(mutex());
      claims().insert_or_assign(output, std::move(receiver));
    }
    co_return std::make_shared<async::WatchSender<bool>>(std::move(sender));
  }

 private:
  // The current holder of `output`, or none; claims that have gone are forgotten on the way.
  static std::optional<async::WatchReceiver<bool>> try_claim(const fs::path& output) {
    std::lock_guard lock(mutex());
    std::erase_if(claims(), [](const auto& entry) { return !entry.second.sender_alive(); });
    auto it = claims().find(output);
    if (it == claims().end()) return std::nullopt;
    return it->second;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<fs::path, async::WatchReceiver<bool>>& claims() {
    static auto* held = new std::map<fs::path, async::WatchReceiver<bool>>();
    return *held;
  }
};

void remove_output(const fs::path& output) {
  std::error_code ignored;
  fs::remove(output, ignored);
}

// The run goes on in a task of its own, so that a job dropped meanwhile leaves it to its end; the
// output it then writes is nobody's and goes when the child has ended.
Awaitable<Result<platform::RunEnd>> run_music(platform::Command cmd, platform::RunOptions options, fs::path output,
                                              std::shared_ptr<bool> abandoned, OutputClaim claim) {
  auto running = platform::run(std::move(cmd), std::move(options));
  Result<platform::RunEnd> ran = co_await std::move(running);
  if (*abandoned) {
    auto removing = [output] { remove_output(output); };
    co_await async::run_blocking(std::move(removing));
  }
  co_return ran;
}

// The job's hold on its run: dropped before the run was joined, it lets the run go on by itself.
class MusicRunHold {
 public:
  MusicRunHold(MusicRunTask task, fs::path output, std::shared_ptr<bool> abandoned, OutputClaim claim)
      : task_(std::move(task)), output_(std::move(output)), abandoned_(std::move(abandoned)), claim_(std::move(claim)) {}
  MusicRunHold(const MusicRunHold&) = delete;
  MusicRunHold& operator=(const MusicRunHold&) = delete;
  ~MusicRunHold() {
    if (joined_) return;
    *abandoned_ = true;
    // Ended already, its outcome unread: the run cannot remove its output any more.
    if (task_.is_finished()) {
      // The name stays claimed until that removal is done.
      async::detail::post_to_pool([output = output_, claim = std::move(claim_)]() mutable {
        remove_output(output);
        claim.reset();
      });
    }
    task_.detach();
  }

  Awaitable<Result<Result<platform::RunEnd>>> join() {
    auto joining = task_.join();
    Result<Result<platform::RunEnd>> joined = co_await std::move(joining);
    joined_ = true;
    co_return joined;
  }

 private:
  MusicRunTask task_;
  fs::path output_;
  std::shared_ptr<bool> abandoned_;
  OutputClaim claim_;
  bool joined_ = false;
};

}  // namespace

std::vector<std::string> build_music_generate_args(const protocol::JobRequest& request, std::string_view model,
                                                   const fs::path& output) {
  std::vector<std::string> args = {"music", "generate", "--model", std::string(model), "--output", output.string(),
                                   "--quiet"};
  if (request.duration_seconds) add_option(args, "--duration", plain_decimal(*request.duration_seconds));
  if (request.steps != 0) add_option(args, "--steps", std::to_string(request.steps));
  if (request.seed) add_option(args, "--seed", std::to_string(*request.seed));
  if (request.lyrics && !text::trim_unicode(*request.lyrics).empty()) add_option(args, "--lyrics", *request.lyrics);
  args.emplace_back("--");
  args.push_back(request.prompt);
  return args;
}

Awaitable<Result<platform::ReadOnlyFile>> generate_music_with_binary(std::string executable,
                                                                     protocol::JobRequest request, fs::path work_dir,
                                                                     std::string job_id,
                                                                     std::shared_ptr<FileNameHolds> names) {
  co_await resident_video::close();
  auto dir = co_await work_dir::prepare(work_dir);
  if (!dir) co_return std::move(dir).error();
  auto stem = work_dir::id_file_name(job_id);
  if (!stem) co_return std::move(stem).error();
  const fs::path output = *dir / (*stem + ".wav");
  auto claiming = OutputClaims::claim(output);
  OutputClaim claim = co_await std::move(claiming);
  if (names) names->holds.push_back(claim);
  if (auto removed = remove_stale({output}); !removed) co_return std::move(removed).error();
  const std::string model = request.model.value_or(std::string(kDefaultMusicModel));

  std::vector<std::string> args = build_music_generate_args(request, model, output);
  if (Status whole = platform::refuse_nul_arguments(args, "prompt"); !whole) co_return std::move(whole).error();
  // Left running when dropped: music jobs are never cancelled.
  auto cmd = collecting_command(std::move(executable), std::move(args), platform::Stdio::inherit,
                                platform::KillOnDrop::none);
  platform::RunOptions options;
  auto kept = std::make_shared<StderrEnds>();
  options.stdout_sink = [](std::string_view) {};  // never used
  options.stderr_sink = [kept](std::string_view piece) { kept->add(piece); };
  auto abandoned = std::make_shared<bool>(false);
  auto running = run_music(std::move(cmd), std::move(options), output, abandoned, claim);
  const async::Executor ex = co_await asio::this_coro::executor;
  MusicRunHold run(async::spawn_task(ex, std::move(running)), output, abandoned, std::move(claim));
  auto joining = run.join();
  Result<Result<platform::RunEnd>> joined = co_await std::move(joining);
  if (!joined) co_return std::move(joined).error();
  Result<platform::RunEnd>& ran = *joined;
  if (!ran) co_return std::move(ran).error();
  const auto& out = std::get<platform::Output>(*ran);
  if (!out.status.success()) {
    co_return Error("ostrel music generate failed: " +
                    std::string(text::trim_unicode(text::utf8_lossy(kept->text()))));
  }
  co_return open_produced(output);
}

}  // namespace node_lib::ostrel
