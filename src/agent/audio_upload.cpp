/*
 * Posts an audio file and extracts the served URL from the JSON answer. upload_audio_file sends
 * the request, checks the status, collects the body through read_answer and passes the text to
 * decode_upload_response and served_url. Waits race against a timer, so an empty optional means a
 * stall, while a Result inside it carries the client's own success or error.
 */
#include "agent/audio_upload.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/http_client.hpp"
#include "support/json_read.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

namespace {

// The relay's answer is a few short URLs; anything larger is not one.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;
constexpr char kDecodeFailure[] = "error decoding response body";

json::Outcome read_upload_response(json::Value v, UploadResponse& out) {
  json::ObjectReader r(v, "struct UploadResponse");
  r.defaulted("image_url", out.image_url, "");
  r.defaulted("media_url", out.media_url, "");
  r.defaulted("audio_url", out.audio_url, "");
  return r.finish();
}

// Whole seconds are shown as such: 120000 ms gives "120 s", 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The answer's body, piece by piece, each piece within `idle`; none when the relay stalls.
async::Awaitable<std::optional<Result<std::string>>> read_answer(platform::HttpResponse response,
                                                                 std::chrono::milliseconds idle) {
  std::string body;
  for (;;) {
    auto reading = response.read_some();
    // A fresh timer for each piece: with a 120 s limit, three pieces 100 s apart are all accepted
    // although the body takes 300 s.
    auto limit = async::sleep_for(idle);
    std::optional<Result<std::string_view>> piece = co_await async::value_unless(std::move(reading), std::move(limit));
    if (!piece) co_return std::nullopt;
    if (!*piece) co_return Result<std::string>(std::move(*piece).error());
    const std::string_view bytes = **piece;
    // An empty piece marks the end of the body.
    if (bytes.empty()) co_return Result<std::string>(std::move(body));
    // Checked before appending, so body never grows past the limit: exactly 1048576 bytes pass,
    // one more fails.
    if (body.size() + bytes.size() > kMaxAnswerBytes) {
      co_return Result<std::string>(Error("the answer exceeds 1 MiB"));
    }
    body.append(bytes);
  }
}

}  // namespace

Result<UploadResponse> decode_upload_response(std::string_view text) {
  return json::decode<UploadResponse>(text, read_upload_response, json::Positions::append);
}

std::string served_url(const UploadResponse& response) {
  if (!response.media_url.empty()) return response.media_url;
  if (!response.audio_url.empty()) return response.audio_url;
  return response.image_url;
}

async::Awaitable<Result<std::string>> upload_audio_file(std::string url, std::filesystem::path file,
                                                        std::string content_type, UploadLimits limits) {
  platform::HttpClientOptions options;
  options.connect_timeout = limits.connect;
  const platform::HttpClient client(std::move(options));
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back(platform::HttpHeader{"Content-Type", std::move(content_type)});
  request.body = platform::HttpFileBody{std::move(file)};

  const std::string stalled = "upload failed: no answer within " + seconds_text(limits.idle);
  auto sending = client.send(std::move(request));
  // One timer spans the entire send, connecting included, so a large file on a slow link must get
  // through and be answered within the idle limit.
  auto limit = async::sleep_for(limits.idle);
  std::optional<Result<platform::HttpResponse>> sent =
      co_await async::value_unless(std::move(sending), std::move(limit));
  if (!sent) co_return make_error(stalled);
  if (!*sent) co_return std::move(*sent).error();
  platform::HttpResponse response = std::move(**sent);
  if (!response.is_success()) co_return make_error("upload failed: " + response.status_text());

  auto reading = read_answer(std::move(response), limits.idle);
  std::optional<Result<std::string>> answer = co_await std::move(reading);
  if (!answer) co_return make_error(stalled);
  // Read failures, the size limit and bad JSON all get this same outer text, with the specific
  // error kept as its cause.
  if (!*answer) co_return std::move(*answer).error().context(kDecodeFailure);
  Result<UploadResponse> decoded = decode_upload_response(**answer);
  if (!decoded) co_return std::move(decoded).error().context(kDecodeFailure);
  co_return served_url(*decoded);
}

}  // namespace node_lib::agent
