/*
 * Turns one image job into a single child run of the runtime and hands back its opened result. The
 * job's file names are cleared first, then the inputs are put in place one after another, and only
 * then are the arguments built and the child started, so each input path the child receives was
 * written by this attempt. A failing step ends the job with its own error, except the help probe,
 * whose failure only costs the JSON progress flag. The clearing and the reference downloads share
 * one list of names, so its order matters here.
 */
#include "runtime/image.hpp"

#include "platform/process/run.hpp"
#include "runtime/downloads.hpp"
#include "runtime/generation_files.hpp"
#include "runtime/text.hpp"
#include "runtime/invoke.hpp"
#include "runtime/resident_video.hpp"
#include "runtime/work_dir.hpp"
#include "support/utf8.hpp"

#include <chrono>
#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

namespace {

// The help probe only reads a help text; a runtime that hangs on it gets no JSON progress flag.
constexpr auto kHelpProbeLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxHelpOutput = 1 << 20;

// Answers false for a failed start, a run cut off at a limit or a non-zero exit alike. False is no
// error: the generation then runs without the flag, and its progress can still be read from lines
// such as "Generating (3/20)".
Awaitable<bool> writes_progress_json(std::string executable) {
  auto cmd = collecting_command(std::move(executable), {"image", "generate", "--help"}, platform::Stdio::inherit,
                                platform::KillOnDrop::child);
  platform::RunOptions options;
  options.time_limit = kHelpProbeLimit;
  options.max_output = kMaxHelpOutput;
  auto ran = co_await platform::run(std::move(cmd), std::move(options));
  if (!ran) co_return false;
  const platform::Output* out = platform::finished(*ran);
  // The null test must come first, as a run that was stopped has no output to look at. Only
  // standard output is searched, so a flag named on standard error does not count.
  co_return out != nullptr && out->status.success() &&
      text::utf8_lossy(out->stdout_data).find("--progress-json") != std::string::npos;
}

}  // namespace

std::vector<std::string> build_image_generate_args(const protocol::JobRequest& request, std::string_view model,
                                                   const fs::path& output, bool progress_json,
                                                   const std::optional<fs::path>& input,
                                                   const std::vector<fs::path>& references) {
  // Each value is an element of its own, so a prompt with spaces or quotes reaches the runtime as
  // one argument and needs no escaping.
  std::vector<std::string> args = {"image",
                                   "generate",
                                   "--prompt",
                                   request.prompt,
                                   "--model",
                                   std::string(model),
                                   "--output",
                                   output.string(),
                                   "--width",
                                   std::to_string(request.width),
                                   "--height",
                                   std::to_string(request.height)};
  if (progress_json) args.emplace_back("--progress-json");
  if (request.negative_prompt && !request.negative_prompt->empty()) add_option(args, "--negative-prompt", *request.negative_prompt);
  if (request.steps != 0) add_option(args, "--steps", std::to_string(request.steps));
  // Presence decides here, not the value: a seed of 0 is passed as "--seed 0", while 0 steps above
  // leaves "--steps" out.
  if (request.seed) add_option(args, "--seed", std::to_string(*request.seed));
  if (input) {
    add_option(args, "--input", input->string());
    if (request.input_strength) add_option(args, "--strength", float_text(*request.input_strength));
  }
  for (const auto& ref : references) add_option(args, "--ref-image", ref.string());
  return args;
}

Awaitable<Result<platform::ReadOnlyFile>> generate_image_with_binary(std::string executable,
                                                                     protocol::JobRequest request, fs::path work_dir,
                                                                     std::string job_id,
                                                                     std::optional<JobProgressSender> progress) {
  // The runtime's memory goes to this job.
  co_await resident_video::close();
  auto dir = co_await work_dir::prepare(work_dir);
  if (!dir) co_return std::move(dir).error();
  auto stem = work_dir::id_file_name(job_id);
  if (!stem) co_return std::move(stem).error();
  const fs::path output = *dir / (*stem + ".png");
  // At most one of these two names gets written, the URL winning over inline data; both are
  // cleared, since an earlier attempt may have used the other.
  const fs::path url_input = *dir / (*stem + "-input.png");
  const fs::path data_input = *dir / (*stem + "-input.jpg");
  // The output, the two inputs, then the references by index.
  const std::vector<fs::path> stale = job_files(*dir, *stem, request);
  // Refers into `request`, which this coroutine holds by value, so it stays valid across every
  // co_await below.
  const auto& refs = request.reference_image_urls;
  const std::size_t ref_count = refs ? refs->size() : 0;
  // Has to run before any download or decoding: the list also holds the input names, and a later
  // removal would delete this attempt's own inputs.
  if (auto removed = remove_stale(stale); !removed) co_return std::move(removed).error();

  const std::string model = request.model.value_or(std::string(kDefaultImageModel));
  const bool progress_json = co_await writes_progress_json(executable);

  auto prepared = co_await prepare_input_image(request.input_image_url, request.input_image_data, url_input, data_input);
  if (!prepared) co_return std::move(prepared).error();
  const std::optional<fs::path> input = std::move(*prepared);
  std::vector<fs::path> references;
  for (std::size_t i = 0; i < ref_count; ++i) {
    const std::string& url = (*refs)[i];
    // Empty entries keep their place: indexes name the files.
    if (url.empty()) continue;
    // Entries 0 to 2 are the output and the two inputs, so reference i sits at 3 + i. With three
    // references of which the second is empty, entries 3 and 5 are fetched and entry 4 is left
    // unused.
    const fs::path ref = stale[3 + i];
    // Made apart from the co_await: the call builds default limits, an aggregate.
    auto fetching = download_to(url, ref);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::move(fetched).error();
    references.push_back(ref);
  }

  platform::Command cmd;
  cmd.program = std::move(executable);
  cmd.args = build_image_generate_args(request, model, output, progress_json, input, references);
  auto ran = co_await run_streaming_with_progress(std::move(cmd), "image", std::move(progress));
  if (!ran) co_return std::move(ran).error();
  // A successful exit alone is not enough: the job succeeds only if a regular file can be opened
  // at the output name.
  co_return open_produced(output);
}

}  // namespace node_lib::ostrel
