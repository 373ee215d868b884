/*
 * Posts a finished file to an upload address and returns the URL under which the reply says it is
 * served. upload_output sends the file, rejects a status that is not a success, reads a bounded
 * body, then passes it through decode_upload_response and served_url. Each failure ends the
 * sequence at once as an error result.
 */
#include "agent/output_upload.hpp"

#include <utility>

#include "platform/net/http_client.hpp"
#include "support/json_read.hpp"

namespace node_lib::agent {

namespace {

// Shared by a body that cannot be read and one that does not decode, so callers cannot tell the
// two apart.
constexpr char kUndecodable[] = "error decoding response body";
// The reply is a few URLs; anything much larger is not an upload reply.
constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

json::Outcome read_upload_response(json::Value value, UploadResponse& out) {
  json::ObjectReader r(value, "struct UploadResponse");
  r.defaulted("image_url", out.image_url, "");
  r.defaulted("media_url", out.media_url, "");
  r.defaulted("audio_url", out.audio_url, "");
  return r.finish();
}

// Rounds towards zero: 1500 microseconds become 1 ms, and anything under a millisecond becomes 0.
std::chrono::milliseconds millis(async::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

Result<UploadResponse> decode_upload_response(std::string_view body) {
  Result<UploadResponse> decoded = json::decode<UploadResponse>(body, read_upload_response, json::Positions::omit);
  if (!decoded) return Error(kUndecodable);
  return decoded;
}

// The first URL that is not empty wins, in the order media, audio, image: an empty media_url with
// audio_url "a" and image_url "i" gives "a". With all three empty the result is an empty string,
// not an error.
std::string served_url(const UploadResponse& response) {
  if (!response.media_url.empty()) return response.media_url;
  if (!response.audio_url.empty()) return response.audio_url;
  return response.image_url;
}

async::Awaitable<Result<std::string>> upload_output(std::string upload_url, platform::ReadOnlyFile file,
                                                    std::string content_type, UploadLimits limits) {
  // A client of its own per upload; no total limit, since a large file on a slow link is fine as
  // long as it moves.
  platform::HttpClientOptions options;
  options.connect_timeout = millis(limits.connect);
  options.idle_timeout = millis(limits.stall);
  options.roots = std::move(limits.roots);
  const platform::HttpClient client(platform::upload_redirects(std::move(options)));

  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(upload_url);
  request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(file);
  auto sending = client.send(std::move(request));
  Result<platform::HttpResponse> response = co_await std::move(sending);
  if (!response) co_return std::move(response).error();
  // The status is checked before the body is read, so an error page is never decoded as a reply.
  if (!response->is_success()) co_return Error(kUploadFailedPrefix + response->status_text());

  auto reading = response->read_text(kMaxReplyBytes);
  Result<std::string> body = co_await std::move(reading);
  if (!body) co_return Error(kUndecodable);
  Result<UploadResponse> decoded = decode_upload_response(*body);
  if (!decoded) co_return std::move(decoded).error();
  co_return served_url(*decoded);
}

}  // namespace node_lib::agent
