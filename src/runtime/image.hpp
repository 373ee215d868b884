// Image generation: one job of kind image becomes "image generate" of the runtime, run in a process
// group of its own with its progress lines sent on the job's progress channel.
#pragma once

#include "platform/files/read_only_file.hpp"
#include "protocol/requests.hpp"
#include "runtime/generation_runner.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

inline constexpr std::string_view kDefaultImageModel = "image-klein-9b";

// The runtime's arguments for an image job, in the runtime's order. `input` is the prepared input
// image ("--strength" only with it); each reference image adds "--ref-image" and its path.
std::vector<std::string> build_image_generate_args(const protocol::JobRequest& request, std::string_view model,
                                                   const std::filesystem::path& output, bool progress_json,
                                                   const std::optional<std::filesystem::path>& input,
                                                   const std::vector<std::filesystem::path>& references);

// Runs one image job with `executable` in `work_dir` (a private work root, checked or made first):
// closes the resident video session, removes what an earlier attempt of the job id left, asks the
// runtime's help whether it writes JSON progress, fetches or decodes the input image and fetches the
// reference images, runs the generation and opens the output (open_produced). The opened output, or
// the first failure's text. Dropping the call kills the generation's process group.
Awaitable<Result<platform::ReadOnlyFile>> generate_image_with_binary(std::string executable,
                                                                     protocol::JobRequest request,
                                                                     std::filesystem::path work_dir, std::string job_id,
                                                                     std::optional<JobProgressSender> progress);

}  // namespace node_lib::ostrel
