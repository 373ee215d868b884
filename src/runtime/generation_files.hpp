// The files of one generation job: all directly in the work directory, named after the job id (each
// "/" turned into "_"). What image, music and video jobs share about them.
#pragma once

#include "platform/files/read_only_file.hpp"
#include "protocol/requests.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

// What keeps a job's file names its own while its files are there (a music run's claim on its
// output's name): the run adds its hold, and the job's files removal lets go of every hold only once
// it has removed the files, so that a run of the same job id cannot write there before.
struct FileNameHolds {
  std::vector<std::shared_ptr<void>> holds;
};

// `path` in quoted form: in double quotes, with double quotes, backslashes and control characters
// escaped by a backslash ("\n", "\t", "\r", "\0", else "\u{1b}").
std::string quoted_path(const std::filesystem::path& path);

// The regular file (of any size) at `output`, the name itself, not a link to one, opened: the check
// is made on the descriptor, and what the caller reads and sends is what that descriptor reads, so a
// process left running cannot swap something else in once the output has been checked. Else
// "ostrel reported success but produced no file at <quoted path>", or for anything else there
// "ostrel reported success but produced a symbolic link instead of a file at <quoted path>" (likewise
// "a directory", "a named pipe", "a socket", "a device"); a file that cannot be opened: "cannot open
// <path>: <system text>". Never blocks on a pipe.
Result<platform::ReadOnlyFile> open_produced(const std::filesystem::path& output);

// Every name a generation job may leave directly in `dir`, its files named after `stem`: the output,
// then (image) "-input.png", "-input.jpg" and "-ref-<i>.png" for each reference image, or (video)
// "-video-input.png", "-video-input.jpg", "-video-end.png" and the audio input "-video-audio.<ext>"
// in each audio container with its partial ".download".
std::vector<std::filesystem::path> job_files(const std::filesystem::path& dir, std::string_view stem,
                                             const protocol::JobRequest& request);

// Where a video job's audio input goes before its container is known (download_asr_input's name).
std::string video_audio_name(std::string_view stem);

// Removes what an earlier attempt of the same job id left at these names, so that it can never pass
// for this attempt's result. A name that holds nothing is fine; any other failure is the system's text.
Status remove_stale(const std::vector<std::filesystem::path>& paths);

// Decodes `data` (standard Base64, canonical padding) and writes the bytes to `destination`,
// replacing a file there. "bad input_image_data: <decoder error>", or the write's system text.
async::Awaitable<Status> write_base64_input(std::string data, std::filesystem::path destination);

// Appends `option` and its value.
void add_option(std::vector<std::string>& args, std::string_view option, std::string value);

// The job's start image, prepared at one of two names: `input_image_url` when present (any value)
// downloaded to `url_path`, else `input_image_data` decoded into `data_path`; nothing without
// either. The download's or the decoding's text.
async::Awaitable<Result<std::optional<std::filesystem::path>>> prepare_input_image(
    std::optional<std::string> url, std::optional<std::string> data, std::filesystem::path url_path,
    std::filesystem::path data_path);

// The shortest plain decimal (never an exponent) that reads back as the same double: 30 -> "30",
// 12.5 -> "12.5". (Floats: text::float_text.)
std::string plain_decimal(double value);

}  // namespace node_lib::ostrel
