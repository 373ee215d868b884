// Music generation: one job of kind music becomes "music generate" of the runtime. The child stays in
// the node's process group and is never killed: music jobs cannot be cancelled, and a run dropped
// with its session goes on to its own end (its output, which nobody uses then, is removed after it).
#pragma once

#include "platform/files/read_only_file.hpp"
#include "protocol/requests.hpp"
#include "runtime/generation_files.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

using async::Awaitable;

inline constexpr std::string_view kDefaultMusicModel = "music-acestep";

// The runtime's arguments for a music job: the options, then "--", then the prompt, so that a
// prompt is never read as an option.
std::vector<std::string> build_music_generate_args(const protocol::JobRequest& request, std::string_view model,
                                                   const std::filesystem::path& output);

// Runs one music job with `executable` in `work_dir` (checked or made first): closes the resident
// video session, waits for a dropped run of the same job id that still drains (it writes the same
// output) to end, removes an earlier attempt's output, runs the generation and opens the output
// (open_produced). Errors: the start's system text, "ostrel music generate failed: <stderr>" for a
// failing exit (a standard error over 16 MiB by its first and last 8 MiB, "\n[<n> bytes left out]\n"
// between them; the child is never stopped for its length), open_produced's texts. The output's
// claim also goes into `names` (when given), so that it lasts until the job's files are gone.
Awaitable<Result<platform::ReadOnlyFile>> generate_music_with_binary(std::string executable,
                                                                     protocol::JobRequest request,
                                                                     std::filesystem::path work_dir, std::string job_id,
                                                                     std::shared_ptr<FileNameHolds> names = nullptr);

}  // namespace node_lib::ostrel
