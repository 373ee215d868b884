/*
 * Hands a generation job to the image, music or video runner and clears its files away afterwards.
 * generate_job_output resolves the binary, awaits the runner for the request's kind and labels the
 * opened file it returns. JobFilesRemoval collects the job's file names and shares its hold list
 * with the run through names(). Its remove() or its destructor then deletes the files on the pool
 * and lets the holds go after that.
 */
#include "runtime/generation.hpp"

#include "runtime/generation_files.hpp"
#include "runtime/image.hpp"
#include "runtime/invoke.hpp"
#include "runtime/music.hpp"
#include "runtime/video.hpp"
#include "runtime/work_dir.hpp"
#include "support/blocking_pool.hpp"

#include <system_error>
#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

Awaitable<Result<GeneratedOutput>> generate_job_output(runtime::Runtime runtime, fs::path work_dir,
                                                       std::string job_id, protocol::JobRequest request,
                                                       std::optional<JobProgressSender> progress,
                                                       std::shared_ptr<FileNameHolds> names) {
  auto executable = co_await resolve_ostrel_binary(std::move(runtime));
  // `request` is moved from only after its kind was read, and each case returns, so no moved value
  // is used again.
  switch (request.kind) {
    case protocol::JobKind::image: {
      auto out = co_await generate_image_with_binary(std::move(executable), std::move(request), std::move(work_dir),
                                                     std::move(job_id), std::move(progress));
      if (!out) co_return std::move(out).error();
      co_return GeneratedOutput{std::move(*out), "image/png", "image"};
    }
    case protocol::JobKind::music: {
      // Music sends no progress: the sender goes with this call.
      auto out = co_await generate_music_with_binary(std::move(executable), std::move(request), std::move(work_dir),
                                                     std::move(job_id), std::move(names));
      if (!out) co_return std::move(out).error();
      co_return GeneratedOutput{std::move(*out), "audio/wav", "music"};
    }
    case protocol::JobKind::video: {
      // Lives in this coroutine's frame while the runner is awaited; its contents are not read
      // here.
      VideoTimings timings;
      auto out = co_await generate_video_with_binary(std::move(executable), std::move(request), std::move(work_dir),
                                                     std::move(job_id), timings);
      if (!out) co_return std::move(out).error();
      co_return GeneratedOutput{std::move(*out), "video/mp4", "video"};
    }
  }
  co_return Error("unknown job kind");
}

namespace {

// An error on one file does not keep the rest from being removed.
void remove_files(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace

// Only names are collected; the files need not exist yet.
JobFilesRemoval::JobFilesRemoval(const fs::path& work_dir, std::string_view job_id,
                                 const protocol::JobRequest& request) {
  // An id that names no file left no file either.
  if (Result<std::string> stem = work_dir::id_file_name(job_id)) files_ = job_files(work_dir, *stem, request);
}

// The holds go only after the files: until then no other run may write at these names.
JobFilesRemoval::~JobFilesRemoval() {
  // True after remove(), which empties both lists.
  if (files_.empty() && names_->holds.empty()) return;
  // The lambda owns both lists, because this object may be gone when the pool runs it.
  async::detail::post_to_pool([files = std::move(files_), holds = std::move(names_->holds)]() mutable {
    remove_files(files);
    holds.clear();
  });
}

Awaitable<void> JobFilesRemoval::remove() {
  auto removing = [files = std::move(files_), holds = std::move(names_->holds)]() mutable {
    remove_files(files);
    holds.clear();
  };
  // Moving from a container does not promise to empty it, so both are cleared explicitly. This
  // comes before the co_await: if the coroutine is destroyed while waiting, the destructor finds
  // nothing to remove a second time.
  files_.clear();
  names_->holds.clear();
  co_await async::run_blocking(std::move(removing));
}

}  // namespace node_lib::ostrel
