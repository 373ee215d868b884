#include "runtime/generation.hpp"

#include "runtime/generation_files.hpp"
#include "runtime/image.hpp"
#include "runtime/invoke.hpp"
#include "runtime/music.hpp"
#include "runtime/video.hpp"
#include "runtime/work_dir.hpp"

#include <system_error>
#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

Awaitable<Result<GeneratedOutput>> generate_job_output(runtime::Runtime runtime, fs::path work_dir,
                                                       std::string job_id, protocol::JobRequest request,
                                                       std::optional<JobProgressSender> progress) {
  auto executable = co_await resolve_ostrel_binary(std::move(runtime));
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
                                                     std::move(job_id));
      if (!out) co_return std::move(out).error();
      co_return GeneratedOutput{std::move(*out), "audio/wav", "music"};
    }
    case protocol::JobKind::video: {
      VideoTimings timings;
      auto out = co_await generate_video_with_binary(std::move(executable), std::move(request), std::move(work_dir),
                                                     std::move(job_id), timings);
      if (!out) co_return std::move(out).error();
      co_return GeneratedOutput{std::move(*out), "video/mp4", "video"};
    }
  }
  co_return Error("unknown job kind");
}

Awaitable<void> remove_job_files(fs::path work_dir, std::string job_id, protocol::JobRequest request) {
  Result<std::string> stem = work_dir::id_file_name(job_id);
  if (!stem) co_return;
  auto removing = [files = job_files(work_dir, *stem, request)] {
    for (const fs::path& file : files) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  };
  co_await async::run_blocking(std::move(removing));
}

}  // namespace node_lib::ostrel
