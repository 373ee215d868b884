// Hands a finished audio file to the relay: one POST of the file to the request's upload URL, which
// answers with the URL it now serves the file under. The body streams from the file; the URL must be
// http or https; no Authorization is sent (whatever the relay needs is part of the URL), and the URL
// never appears in an error text for the same reason.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// A relay that accepts the connection and then stalls cannot hold the device: connecting is
// bounded, and so is every wait for the relay's next step (sending the file and the answer's head,
// then each piece of the answer's body).
struct UploadLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
};

// The relay's answer: three string keys, each empty when absent; null, another type or a repeated
// key makes it unreadable. Other keys are ignored.
struct UploadResponse {
  std::string image_url;
  std::string media_url;
  std::string audio_url;
};

// The answer's JSON; errors are the reader's texts.
Result<UploadResponse> decode_upload_response(std::string_view text);

// `media_url` when not empty, else `audio_url` when not empty, else `image_url` (possibly empty).
std::string served_url(const UploadResponse& response);

// POSTs `file` with "Content-Type: <content_type>" to `url`; the served URL, possibly empty.
// Errors: the HTTP client's text for a request that cannot be sent; "upload failed: <status>" ("404
// Not Found") for a status outside 2xx, whose body is not read; "upload failed: no answer within
// <idle>" when the relay stalls; "error decoding response body" (the reader's text as its cause)
// for an answer that is not an UploadResponse or is over 1 MiB. Nothing is retried.
async::Awaitable<Result<std::string>> upload_audio_file(std::string url, std::filesystem::path file,
                                                        std::string content_type, UploadLimits limits = {});

}  // namespace node_lib::agent
