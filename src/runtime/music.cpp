#include "runtime/music.hpp"

#include "platform/run.hpp"
#include "runtime/generation_files.hpp"
#include "runtime/invoke.hpp"
#include "runtime/resident_video.hpp"
#include "runtime/work_dir.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

namespace {
// Standard error is kept for the failure text; no runtime writes near this much.
constexpr std::size_t kMaxStderr = 16u << 20;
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

Awaitable<Result<fs::path>> generate_music_with_binary(std::string executable, protocol::JobRequest request,
                                                       fs::path work_dir, std::string job_id) {
  co_await resident_video::close();
  auto dir = co_await work_dir::prepare(work_dir);
  if (!dir) co_return std::move(dir).error();
  auto stem = work_dir::id_file_name(job_id);
  if (!stem) co_return std::move(stem).error();
  const fs::path output = *dir / (*stem + ".wav");
  if (auto removed = remove_stale({output}); !removed) co_return std::move(removed).error();
  const std::string model = request.model.value_or(std::string(kDefaultMusicModel));

  // Left running when dropped: music jobs are never cancelled.
  auto cmd = collecting_command(std::move(executable), build_music_generate_args(request, model, output),
                                platform::Stdio::inherit, platform::KillOnDrop::none);
  platform::RunOptions options;
  options.max_output = kMaxStderr;
  options.stdout_sink = [](std::string_view) {};  // never used
  auto ran = co_await platform::run(std::move(cmd), std::move(options));
  if (!ran) co_return std::move(ran).error();
  const auto& out = std::get<platform::Output>(*ran);
  if (!out.status.success()) {
    co_return Error("ostrel music generate failed: " +
                    std::string(text::trim_unicode(text::utf8_lossy(out.stderr_data))));
  }
  if (auto produced = check_produced(output); !produced) co_return std::move(produced).error();
  co_return output;
}

}  // namespace node_lib::ostrel
