/*
 * Does the file work around a generation run: naming a job's files, placing its inputs and opening
 * its output. job_files lists the names that JobFilesRemoval later deletes, so a name missing
 * there is left on disk. prepare_input_image brings an image in through download_to or
 * write_base64_input, and open_produced turns the finished output into an open file or an error
 * saying what was found instead. The small helpers format paths, options and numbers.
 */
#include "runtime/generation_files.hpp"

#include "platform/process/child_process.hpp"
#include "runtime/downloads.hpp"
#include "support/base64.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

std::string quoted_path(const fs::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : path.string()) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the `c < 0x20` test. As
    // unsigned it is copied unchanged, which keeps UTF-8 names readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Result<platform::ReadOnlyFile> open_produced(const fs::path& output) {
  using platform::EntryKind;
  // Not followed: a link would hand over (and upload) a file from outside the work directory.
  platform::NoFollowOpen found = platform::open_regular_no_follow(output);
  if (found.file) return std::move(*found.file);
  const char* what = "something other than a file";
  switch (found.kind) {
    case EntryKind::missing: return Error("ostrel reported success but produced no file at " + quoted_path(output));
    // The right kind of file was found but could not be opened, so the system's reason is
    // reported.
    case EntryKind::regular:
      return Error("cannot open " + output.string() + ": " + platform::os_error_text(found.error));
    case EntryKind::symlink: what = "a symbolic link"; break;
    case EntryKind::directory: what = "a directory"; break;
    case EntryKind::fifo: what = "a named pipe"; break;
    case EntryKind::socket: what = "a socket"; break;
    case EntryKind::device: what = "a device"; break;
    case EntryKind::other: break;
  }
  return Error("ostrel reported success but produced " + std::string(what) + " instead of a file at " +
               quoted_path(output));
}

// Has no extension, since that depends on the container found in the payload; job_files adds each
// possible one.
std::string video_audio_name(std::string_view stem) { return std::string(stem) + "-video-audio"; }

std::vector<fs::path> job_files(const fs::path& dir, std::string_view stem_view, const protocol::JobRequest& request) {
  const std::string stem(stem_view);
  switch (request.kind) {
    case protocol::JobKind::image: {
      std::vector<fs::path> files{dir / (stem + ".png"), dir / (stem + "-input.png"), dir / (stem + "-input.jpg")};
      const std::size_t refs = request.reference_image_urls ? request.reference_image_urls->size() : 0;
      // Two reference URLs give "{stem}-ref-0.png" and "{stem}-ref-1.png".
      for (std::size_t i = 0; i < refs; ++i) files.push_back(dir / (stem + "-ref-" + std::to_string(i) + ".png"));
      return files;
    }
    case protocol::JobKind::music: return {dir / (stem + ".wav")};
    case protocol::JobKind::video: {
      std::vector<fs::path> files{dir / (stem + ".mp4"), dir / (stem + "-video-input.png"),
                                  dir / (stem + "-video-input.jpg"), dir / (stem + "-video-end.png")};
      const std::string audio = video_audio_name(stem);
      // The request does not tell the container, so each extension is listed. A new
      // AsrAudioContainer value must be added here too, or its file would stay behind.
      for (auto container : {AsrAudioContainer::wav, AsrAudioContainer::flac, AsrAudioContainer::ogg,
                             AsrAudioContainer::mp3, AsrAudioContainer::m4a, AsrAudioContainer::caf,
                             AsrAudioContainer::aiff}) {
        files.push_back(dir / (audio + "." + std::string(extension(container))));
      }
      // The partial file that download_input leaves when a download fails.
      files.push_back(dir / (audio + ".download"));
      return files;
    }
  }
  return {};
}

Status remove_stale(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove(p, ec);
    // A missing file is the wanted state. Any other error ends the loop, leaving the later paths
    // untouched.
    if (ec && ec != std::errc::no_such_file_or_directory) return Error(platform::os_error_text(ec.value()));
  }
  return Status{};
}

async::Awaitable<Status> write_base64_input(std::string data, fs::path destination) {
  // Inputs run to megabytes: decoded and written off the node executor.
  auto work = [data = std::move(data), destination = std::move(destination)]() -> Status {
    // Decoded before the file is opened, so bad data neither creates nor truncates the
    // destination.
    auto bytes = base64::decode(data);
    if (!bytes) return Error("bad input_image_data: " + bytes.error().message());
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) return Error(platform::os_error_text(errno));
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes the buffer, so a full disk may show only now; the stream has to be tested
    // after it.
    out.close();
    // A failed stream need not set errno; EIO then stands in, so that the text does not describe
    // error 0.
    if (!out) return Error(platform::os_error_text(errno != 0 ? errno : EIO));
    return Status{};
  };
  auto written = co_await async::run_blocking(std::move(work));
  co_return written;
}

void add_option(std::vector<std::string>& args, std::string_view option, std::string value) {
  args.emplace_back(option);
  args.push_back(std::move(value));
}

async::Awaitable<Result<std::optional<fs::path>>> prepare_input_image(std::optional<std::string> url,
                                                                      std::optional<std::string> data,
                                                                      fs::path url_path, fs::path data_path) {
  // The URL wins when both sources are given, and `data` is then ignored.
  if (url) {
    // Made apart from the co_await: the call builds default limits, an aggregate.
    auto fetching = download_to(std::move(*url), url_path);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::move(fetched).error();
    co_return std::optional<fs::path>(std::move(url_path));
  }
  if (data) {
    auto written = co_await write_base64_input(std::move(*data), data_path);
    if (!written) co_return std::move(written).error();
    co_return std::optional<fs::path>(std::move(data_path));
  }
  // With neither source this is a success holding no path, which callers must tell apart from an
  // error.
  co_return std::optional<fs::path>();
}

std::string plain_decimal(double value) {
  // Room for the widest double written without an exponent.
  char buf[512];
  // Without a precision, to_chars writes the fewest digits that read back as the same value,
  // whatever the locale: 0.1 gives "0.1". Fixed format rules out an exponent, so 1e21 becomes a 1
  // followed by 21 zeros.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace node_lib::ostrel
