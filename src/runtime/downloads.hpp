// Fetching a request's inputs over http(s) into its work directory, and telling what the bytes are.
//
// Every download uses a fresh HTTP client: at most 10 redirects, http and https only (also after a
// redirect), no credentials and no decompression, certificates checked against the built-in roots.
// Bodies stream to disk. A peer that takes longer than the connect limit to connect, or sends nothing
// for the idle limit, ends the download: a silent server never holds a request forever. Dropping a
// download stops the transfer at once. All coroutines run on the caller's executor.
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::ostrel {

inline constexpr std::uint64_t kAudioInputCap = 268'435'456;  // "256 MiB"
inline constexpr std::uint64_t kImageInputCap = 10'485'760;   // "10 MiB"
inline constexpr std::uint64_t kPlainDownloadCap = 64ull << 20;  // "64 MiB"

// How long a download may wait for its peer.
struct DownloadLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // No byte (and no response head) for this long ends the download.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

// An audio container recognised from a payload's first bytes.
enum class AsrAudioContainer : std::uint8_t { wav, flac, ogg, mp3, m4a, caf, aiff };
// An image container recognised from a payload's first bytes.
enum class OcrImageContainer : std::uint8_t { png, jpg, webp, gif };

// The container's file extension, without a dot: "wav", "flac", "ogg", "mp3", "m4a", "caf", "aiff".
std::string_view extension(AsrAudioContainer container);
// "png", "jpg", "webp", "gif".
std::string_view extension(OcrImageContainer container);

// The payload's first bytes that the sniffers look at.
inline constexpr std::size_t kPrefixBytes = 16;

// From the prefix (the first 16 bytes or fewer) and the whole payload's length; the refusal texts
// start with "unsupported_audio_container:".
Result<AsrAudioContainer> sniff_asr_audio_container(std::string_view prefix, std::uint64_t actual_bytes);
// The refusal texts start with "unsupported_image_container:".
Result<OcrImageContainer> sniff_ocr_image_container(std::string_view prefix);

// GETs `url` into `destination` (created or replaced; missing directories are not made). At most
// 64 MiB: a longer body fails with "download {url} exceeded the 64 MiB limit". A status outside
// 2xx fails with "download {url} failed: {status}"; transport failures give the client's text. The
// body goes to a sibling first and is renamed into place, so a failed or dropped download leaves no
// file at either name.
async::Awaitable<Status> download_to(std::string url, std::filesystem::path destination,
                                     DownloadLimits limits = {});

// An audio input of at most 256 MiB into the existing `work_dir`, checked for its length and
// container; result work_dir/"{name}.{ext}". After a failure past the file's creation a partial
// "{name}.download" stays for the directory's owner to remove.
async::Awaitable<Result<std::filesystem::path>> download_asr_input(std::string url, std::filesystem::path work_dir,
                                                                   DownloadLimits limits = {},
                                                                   std::string name = "input");

// The same for an image input of at most 10 MiB.
async::Awaitable<Result<std::filesystem::path>> download_ocr_input(std::string url, std::filesystem::path work_dir,
                                                                   DownloadLimits limits = {});

// What a capped download saw of its response, for the checks after the body.
struct PayloadFacts {
  unsigned status = 0;
  std::string content_type;  // "unknown" when absent or not plain visible ASCII
  std::optional<std::uint64_t> declared_length;
  std::uint64_t actual_bytes = 0;
  std::string prefix;
};

// The checks after a complete body (empty, length mismatch, container); the audio refusal of an
// unknown container carries the diagnostic suffix.
Result<AsrAudioContainer> check_asr_payload(const PayloadFacts& facts);
Result<OcrImageContainer> check_ocr_payload(const PayloadFacts& facts);

// "; status=200 OK content_type=... declared_length=Some(n)|None actual_bytes=n prefix16=<hex>".
std::string diagnostic_suffix(const PayloadFacts& facts);

}  // namespace node_lib::ostrel
