// One relay generation job (image, music or video) turned into a file by the local runtime.
#pragma once

#include "platform/files/read_only_file.hpp"
#include "protocol/requests.hpp"
#include "runtime/generation_files.hpp"
#include "runtime/generation_runner.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

// A job's output, opened once it was checked (open_produced): what is delivered is what this file
// reads, whatever happens at its name afterwards. And what it is.
struct GeneratedOutput {
  platform::ReadOnlyFile file;
  std::string content_type;  // "image/png", "audio/wav" or "video/mp4"
  std::string kind;          // "image", "music" or "video"
};

// Runs the job with the resolved runtime, its files directly in `work_dir` (the private work
// root, checked or made first) and named after `job_id`. Only an image job sends progress; the
// sender is dropped when the call returns. Dropping the call stops an image or video run's process
// group; a music child runs on to its own end. Holds on the job's file names go into `names` (the
// job's JobFilesRemoval::names()).
Awaitable<Result<GeneratedOutput>> generate_job_output(runtime::Runtime runtime, std::filesystem::path work_dir,
                                                       std::string job_id, protocol::JobRequest request,
                                                       std::optional<JobProgressSender> progress,
                                                       std::shared_ptr<FileNameHolds> names = nullptr);

// Every file the job may leave in `work_dir` (its output and inputs, see job_files), which goes when
// the job does: `remove` removes them on the blocking pool and waits, so that nothing of a delivered
// job stays; dropped without it (the job's coroutine destroyed, an upload cut off at the program's
// end, say) it hands their removal to the pool all the same, without waiting. Every error is ignored.
// The holds on their names are let go of once the files are gone.
class JobFilesRemoval {
 public:
  JobFilesRemoval(const std::filesystem::path& work_dir, std::string_view job_id, const protocol::JobRequest& request);
  JobFilesRemoval(const JobFilesRemoval&) = delete;
  JobFilesRemoval& operator=(const JobFilesRemoval&) = delete;
  ~JobFilesRemoval();

  // Later calls (and the destructor) do nothing.
  Awaitable<void> remove();
  // Where the job's run puts its holds on these names (generate_job_output's `names`).
  std::shared_ptr<FileNameHolds> names() const { return names_; }

 private:
  std::vector<std::filesystem::path> files_;
  std::shared_ptr<FileNameHolds> names_ = std::make_shared<FileNameHolds>();
};

}  // namespace node_lib::ostrel
