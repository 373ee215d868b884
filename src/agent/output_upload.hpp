// Hands one finished output file to the relay: a POST of the file's bytes to the upload URL the relay
// put into the request, answered with the URL under which the relay now serves the file. The body is
// streamed from the file, never held whole in memory. Nothing is retried and nothing is cleaned up.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files/read_only_file.hpp"
#include "platform/net/tls_roots.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

// The relay's reply to an upload; a key that is absent reads as empty.
struct UploadResponse {
  std::string image_url;
  std::string media_url;
  std::string audio_url;
  friend bool operator==(const UploadResponse&, const UploadResponse&) = default;
};

// One JSON object; other keys are ignored. Null or a non-string at one of the three keys, a repeated
// key, or anything but an object: "error decoding response body".
Result<UploadResponse> decode_upload_response(std::string_view body);

// `media_url` when not empty, else `audio_url` when not empty, else `image_url` (also when empty).
std::string served_url(const UploadResponse& response);

// How long an upload may wait: a relay that takes the connection and then stops reading or never
// answers cannot hold the caller (and the device work it holds) for longer than this.
struct UploadLimits {
  async::Duration connect = std::chrono::seconds(30);
  // Without a byte moving, while the body is sent or the reply awaited and read.
  async::Duration stall = std::chrono::seconds(120);
  // What an https upload host's certificate is checked against: the built-in list unless a test
  // hands its own CA.
  platform::TlsRoots roots;
};

inline constexpr char kUploadFailedPrefix[] = "upload failed: ";

// POSTs what `file` reads to `upload_url` (http or https only) with "Content-Type: <content_type>"
// as its one header of its own (never an Authorization header) and returns the served URL, possibly
// empty. Only 307 and 308 are followed, sending the file again, and never from https to http; any
// other redirect is a failure status. Errors: the HTTP client's text (unusable URL, connect or
// transfer failure, a limit reached, the file unreadable); "upload failed: <code> <reason>" for a
// status outside 200..299 (the body is not read); "error decoding response body" for a reply that is
// not an UploadResponse.
async::Awaitable<Result<std::string>> upload_output(std::string upload_url, platform::ReadOnlyFile file,
                                                    std::string content_type, UploadLimits limits = {});

}  // namespace node_lib::agent
