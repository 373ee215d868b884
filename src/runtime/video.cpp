/*
 * Turns one video job into an opened mp4 file. The request is checked before any file is touched;
 * then the work directory is prepared, stale job files are removed, and images and audio are
 * brought to local paths. One argument list built from those paths serves both the preflight and
 * the one-shot run, while the resident pool gets a request object of its own. The first step that
 * reports an error ends the job with that error.
 */
#include "runtime/video.hpp"

#include "platform/process/argument_text.hpp"
#include "platform/process/child_process.hpp"
#include "runtime/downloads.hpp"
#include "runtime/generation_files.hpp"
#include "runtime/text.hpp"
#include "runtime/generation_runner.hpp"
#include "runtime/video_controls.hpp"
#include "runtime/work_dir.hpp"
#include "support/trim.hpp"

#include <cmath>
#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

namespace {

// Text of nothing but whitespace counts as absent, so a blank input_image_url does not satisfy the
// need for a start image.
bool given(const std::optional<std::string>& s) { return s && !text::trim_unicode(*s).empty(); }

}  // namespace

// The end image counts as requested as soon as its field is set, while the start image must hold
// more than whitespace. A strength is refused without an end image to apply it to.
Status validate_video_end_image(const protocol::JobRequest& r) {
  const bool start_image = given(r.input_image_url) || given(r.input_image_data);
  if (r.end_image_url && !start_image) return Error("end_image_url requires input_image_url or input_image_data");
  if (r.end_image_strength && !r.end_image_url) return Error("end_image_strength requires end_image_url");
  if (r.end_image_strength) {
    const float s = *r.end_image_strength;
    // The finite test is needed for NaN, which is neither below 0 nor above 1 and would pass both
    // comparisons. The bounds themselves, 0 and 1, are accepted.
    if (!std::isfinite(s) || s < 0.0F || s > 1.0F) return Error("end_image_strength must be between 0 and 1");
  }
  return Status{};
}

Status validate_video_request(const protocol::JobRequest& r) {
  if (r.video_controls_version && *r.video_controls_version != 1) {
    return Error("UNSUPPORTED_VIDEO_CONTROLS: upgrade Node for this request");
  }
  // Any memory policy at all is refused, whatever it holds, whereas a retry count passes when it
  // is absent or 0.
  if (r.memory_policy) return Error("UNSUPPORTED_MEMORY_POLICY: this runtime does not provide memory admission");
  if (r.max_oom_retries && *r.max_oom_retries != 0) {
    return Error("UNSUPPORTED_OOM_RETRIES: this Node supports zero retries only");
  }
  // Zero steps means "not chosen" for a job without a controls version, and
  // build_video_generate_args then leaves the option out. Under version 1 the count must be
  // explicit: 0 and 1001 fail, 1 and 1000 pass.
  if (r.steps > 1000 || (r.steps == 0 && r.video_controls_version == 1)) {
    return Error("INVALID_VIDEO_STEPS: steps must be between 1 and 1000");
  }
  return validate_video_end_image(r);
}

// Does no checking of its own and relies on validate_video_request having run. Optional fields
// that are unset add nothing, which leaves the choice to the runtime.
std::vector<std::string> build_video_generate_args(const protocol::JobRequest& r, std::string_view model,
                                                   const fs::path& output, const std::optional<fs::path>& start_image,
                                                   const std::optional<fs::path>& end_image,
                                                   const std::optional<fs::path>& audio) {
  std::vector<std::string> args = {"video", "generate"};
  add_option(args, "--model", std::string(model));
  add_option(args, "--output", output.string());
  add_option(args, "--width", std::to_string(r.width));
  add_option(args, "--height", std::to_string(r.height));
  args.emplace_back("--quiet");
  if (r.steps != 0) add_option(args, "--steps", std::to_string(r.steps));
  if (r.variant) add_option(args, "--variant", *r.variant);
  if (r.duration_seconds) add_option(args, "--duration", plain_decimal(*r.duration_seconds));
  if (r.fps) add_option(args, "--fps", std::to_string(*r.fps));
  if (r.num_frames) add_option(args, "--num-frames", std::to_string(*r.num_frames));
  if (r.seed) add_option(args, "--seed", std::to_string(*r.seed));
  // The end image sits inside this branch, so without a start image it is dropped along with both
  // strengths.
  if (start_image) {
    add_option(args, "--image", start_image->string());
    if (r.input_strength) add_option(args, "--image-strength", float_text(*r.input_strength));
    if (end_image) {
      add_option(args, "--end-image", end_image->string());
      if (r.end_image_strength) add_option(args, "--end-image-strength", float_text(*r.end_image_strength));
    }
  }
  if (audio) {
    add_option(args, "--audio", audio->string());
    // A start of 0 or less adds no option; 2.5 would add "--audio-start-time" and its value.
    if (r.audio_start_seconds && *r.audio_start_seconds > 0) {
      add_option(args, "--audio-start-time", plain_decimal(*r.audio_start_seconds));
    }
  }
  // run_preflight also depends on this marker: it puts its own flags in front of it, so options
  // must stay before it and the prompt after it.
  args.emplace_back("--");
  args.push_back(r.prompt);
  return args;
}

Awaitable<Result<platform::ReadOnlyFile>> generate_video_with_binary(std::string executable,
                                                                     protocol::JobRequest request, fs::path work_dir,
                                                                     std::string job_id, VideoTimings timings) {
  if (auto valid = validate_video_request(request); !valid) co_return std::move(valid).error();
  auto dir = co_await work_dir::prepare(work_dir);
  if (!dir) co_return std::move(dir).error();
  // The id becomes a single file name: "a/b" gives "a_b" and so "a_b.mp4", which keeps the output
  // directly in the work directory. An id holding a NUL byte fails here.
  auto stem = work_dir::id_file_name(job_id);
  if (!stem) co_return std::move(stem).error();
  const fs::path output = *dir / (*stem + ".mp4");
  const fs::path url_start = *dir / (*stem + "-video-input.png");
  const fs::path data_start = *dir / (*stem + "-video-input.jpg");
  const fs::path end_path = *dir / (*stem + "-video-end.png");
  // Must come before the inputs are prepared and the video is made, so that a file left under this
  // job's names is not mistaken for a new one.
  if (auto removed = remove_stale(job_files(*dir, *stem, request)); !removed) {
    co_return std::move(removed).error();
  }
  const std::string model = request.model.value_or(std::string(kDefaultVideoModel));

  auto prepared = co_await prepare_input_image(request.input_image_url, request.input_image_data, url_start, data_start);
  if (!prepared) co_return std::move(prepared).error();
  const std::optional<fs::path> start_image = std::move(*prepared);
  std::optional<fs::path> end_image;
  // Tests the prepared start image, not just the request, because the end image is of no use
  // without it.
  if (request.end_image_url && start_image) {
    // Made apart from the co_await: the call builds default limits, an aggregate.
    auto fetching = download_to(*request.end_image_url, end_path);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::move(fetched).error();
    end_image = end_path;
  }
  std::optional<fs::path> audio;
  if (request.input_audio_url) {
    auto fetching = download_asr_input(*request.input_audio_url, *dir, {}, video_audio_name(*stem));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::move(fetched).error();
    audio = std::move(*fetched);
  }
  // Built before the resident attempt, since a job the pool does not serve goes on to use the same
  // list below.
  auto args = build_video_generate_args(request, model, output, start_image, end_image, audio);

  // Jobs that ask for controls, a preflight or retries are the one-shot runner's alone.
  const bool resident_allowed =
      !request.video_controls_version && !request.preflight_required && !request.max_oom_retries;
  if (resident_allowed) {
    // A job for which no resident request can be formed goes straight to the one-shot run. The
    // executable is not moved here because that run still needs it.
    if (auto resident = resident_video::request(request, model, job_id, output, start_image, end_image)) {
      auto serving = resident_video::generate_in_pool(executable, std::move(*resident), output, timings.resident);
      auto served = co_await std::move(serving);
      // An error from the pool ends the job, with no second try; only an outcome other than served
      // falls through to the one-shot run.
      if (!served) co_return std::move(served).error();
      if (*served == resident_video::PoolOutcome::served) co_return open_produced(output);
    }
  }

  // Reached by jobs kept from the pool and by those it did not serve; the resident session is
  // closed before any other runtime process is started.
  co_await resident_video::close();
  // Process arguments are NUL-terminated strings, so an embedded NUL would cut the prompt short.
  if (Status whole = platform::refuse_nul_arguments(args, "prompt"); !whole) co_return std::move(whole).error();
  if (request.preflight_required == true) {
    auto preflight = video_controls::run_preflight(executable, args);
    // Two results are nested: the outer one fails when the time limit passes, the inner one
    // carries the preflight's own verdict. Both must be good before generation starts.
    auto checked = co_await async::with_timeout(timings.preflight_limit, std::move(preflight));
    if (!checked) co_return Error("VIDEO_PREFLIGHT_TIMEOUT: generation was not started");
    if (!*checked) co_return std::move(*checked).error();
  }
  platform::Command cmd;
  // The executable and arguments may be moved only now, after the preflight has taken its copies.
  cmd.program = std::move(executable);
  cmd.args = std::move(args);
  auto ran = co_await run_streaming_with_progress(std::move(cmd), "video", std::nullopt);
  if (!ran) co_return std::move(ran).error();
  co_return open_produced(output);
}

}  // namespace node_lib::ostrel
