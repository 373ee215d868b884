// Video generation: one job of kind video is checked, its inputs are prepared in the work directory,
// and the video comes from the resident video session when the job fits it, else from a one-shot
// "video generate" run (after the runtime's preflight when the job asks for one). A video job sends
// no progress of its own.
#pragma once

#include "platform/files/read_only_file.hpp"
#include "protocol/requests.hpp"
#include "runtime/resident_video.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

using async::Awaitable;

inline constexpr std::string_view kDefaultVideoModel = "video-ltx23-av-mlx";

// The checks that come before any file or process: controls version, memory policy, retries,
// steps, then the end-image rules; the first failure's text.
Status validate_video_request(const protocol::JobRequest& request);
// The end-image rules alone.
Status validate_video_end_image(const protocol::JobRequest& request);

// The runtime's arguments for a video job: the options in the runtime's order, then "--", then the
// prompt, so that a prompt is never read as an option. Image options only with a start image
// (the end image only with it too), audio options only with input audio.
std::vector<std::string> build_video_generate_args(const protocol::JobRequest& request, std::string_view model,
                                                   const std::filesystem::path& output,
                                                   const std::optional<std::filesystem::path>& start_image,
                                                   const std::optional<std::filesystem::path>& end_image,
                                                   const std::optional<std::filesystem::path>& audio);

struct VideoTimings {
  // A preflight that takes longer fails the job before generation starts.
  async::Duration preflight_limit = std::chrono::seconds(120);
  resident_video::Timings resident;
};

// Runs one video job with `executable` in `work_dir` (checked or made first). The opened output
// (open_produced), also of a job the resident session served, or the first failure's text. Dropping the call kills the preflight's or the generation's process
// group, or the resident session serving the job.
Awaitable<Result<platform::ReadOnlyFile>> generate_video_with_binary(std::string executable,
                                                                     protocol::JobRequest request,
                                                                     std::filesystem::path work_dir, std::string job_id,
                                                                     VideoTimings timings = {});

}  // namespace node_lib::ostrel
