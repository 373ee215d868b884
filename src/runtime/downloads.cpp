/*
 * Streams HTTP response bodies to disk under a byte cap and an idle limit, and names audio and
 * image inputs by the container their first bytes reveal. Those inputs run through download_input:
 * fetch_capped does the transfer and gathers PayloadFacts, a check function judges them, and
 * rename_file gives the file its final name. download_to uses the same request and body steps but
 * makes no content checks. Both routes write to a name ending in ".download" first, so the final
 * name appears only after a complete body. On failure download_to removes its partial file, while
 * download_input leaves it in place.
 */
#include "runtime/downloads.hpp"

#include "platform/net/http_client.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string_view extension(AsrAudioContainer container) {
  switch (container) {
    case AsrAudioContainer::wav: return "wav";
    case AsrAudioContainer::flac: return "flac";
    case AsrAudioContainer::ogg: return "ogg";
    case AsrAudioContainer::mp3: return "mp3";
    case AsrAudioContainer::m4a: return "m4a";
    case AsrAudioContainer::caf: return "caf";
    case AsrAudioContainer::aiff: return "aiff";
  }
  // Reached only with a value outside the enumerators, since each case above returns.
  return "wav";
}

std::string_view extension(OcrImageContainer container) {
  switch (container) {
    case OcrImageContainer::png: return "png";
    case OcrImageContainer::jpg: return "jpg";
    case OcrImageContainer::webp: return "webp";
    case OcrImageContainer::gif: return "gif";
  }
  return "png";
}

namespace {

// The size test must come first: substr throws when `at` lies past the end. Looking for four bytes
// at offset 8 needs a prefix of at least 12 bytes; a shorter one simply does not match.
bool has_at(std::string_view b, std::size_t at, std::string_view signature) {
  return b.size() >= at + signature.size() && b.substr(at, signature.size()) == signature;
}

// An HTML page, a JSON document or XML: what an error page or a wrong link usually serves.
bool looks_like_text(std::string_view b) {
  // Leading whitespace is skipped, so "\n\n<html" counts as text. An empty prefix, or one of
  // whitespace alone, does not: `i` reaches the end and the result is false.
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r')) ++i;
  return i < b.size() && (b[i] == '<' || b[i] == '[' || b[i] == '{');
}

// Puts four bytes together lowest first, whatever the host's byte order: 24 08 00 00 gives 0x24 +
// (0x08 << 8) = 2084. The caller must make sure that `at` + 4 bytes exist, as the indexing is
// unchecked.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the higher
  // bits.
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

using Audio = AsrAudioContainer;
using Image = OcrImageContainer;

}  // namespace

Result<AsrAudioContainer> sniff_asr_audio_container(std::string_view b, std::uint64_t actual_bytes) {
  const std::size_t n = b.size();
  if (looks_like_text(b)) return make_error("unsupported_audio_container: downloaded payload was text data");
  // These four bytes open an EBML document, so other Matroska files get the WebM refusal as well.
  if (has_at(b, 0, "\x1A\x45\xDF\xA3")) {
    return make_error("unsupported_audio_container: WebM is not supported in protocol v1");
  }
  if (n >= 12 && has_at(b, 0, "RIFF") && has_at(b, 8, "WAVE")) {
    // The RIFF size field leaves out the 8 bytes of the tag and the field itself: a value of 2084
    // asks for at least 2092 bytes. Widening to 64 bits before adding keeps a field near
    // 0xFFFFFFFF from wrapping to a small number. Bytes after the declared end are accepted.
    if (actual_bytes < std::uint64_t{le32(b, 4)} + 8) {
      return make_error("unsupported_audio_container: truncated RIFF/WAVE payload");
    }
    return Audio::wav;
  }
  if (has_at(b, 0, "fLaC")) return Audio::flac;
  if (has_at(b, 0, "OggS")) return Audio::ogg;
  if (has_at(b, 0, "ID3")) return Audio::mp3;
  // The sync is eleven set bits, all of the first byte and the top three of the second: FF FB
  // passes, FF D8 does not. This finds MP3 data that starts without an ID3 tag.
  if (n >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0) {
    return Audio::mp3;  // an MPEG audio frame sync
  }
  // The first four bytes hold the size of the box, so its type sits at offset 4. The brand after
  // it is not looked at.
  if (n >= 12 && has_at(b, 4, "ftyp")) return Audio::m4a;
  if (has_at(b, 0, "caff")) return Audio::caf;
  // FORM wraps many kinds of data, so the type at offset 8 decides. AIFC, the variant that allows
  // compression, shares the aiff extension.
  if (n >= 12 && has_at(b, 0, "FORM") && (has_at(b, 8, "AIFF") || has_at(b, 8, "AIFC"))) {
    return Audio::aiff;
  }
  return make_error("unsupported_audio_container: downloaded payload has an unknown container");
}

Result<OcrImageContainer> sniff_ocr_image_container(std::string_view b) {
  if (looks_like_text(b)) return make_error("unsupported_image_container: downloaded payload was text data");
  if (has_at(b, 0, "\x89PNG\r\n\x1A\n")) return Image::png;
  if (has_at(b, 0, "\xFF\xD8\xFF")) return Image::jpg;
  // WAVE audio starts with RIFF too, so only the type at offset 8 tells an image.
  if (b.size() >= 12 && has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) return Image::webp;
  if (has_at(b, 0, "GIF8") && (has_at(b, 4, "7a") || has_at(b, 4, "9a"))) return Image::gif;
  return make_error("unsupported_image_container: downloaded payload has an unknown container");
}

// The prefix is written as hex so that binary bytes cannot garble the message: "RIFF" becomes
// 52494646. Cutting it to kPrefixBytes bounds this part at 32 digits even if the facts hold more.
std::string diagnostic_suffix(const PayloadFacts& facts) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : std::string_view(facts.prefix).substr(0, kPrefixBytes)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  const std::string declared =
      facts.declared_length ? "Some(" + std::to_string(*facts.declared_length) + ")" : std::string("None");
  return "; status=" + platform::http_status_text(facts.status) + " content_type=" + facts.content_type +
         " declared_length=" + declared + " actual_bytes=" + std::to_string(facts.actual_bytes) +
         " prefix16=" + hex;
}

namespace {

// The length checks both capped downloads make before the container check.
Status check_length(const PayloadFacts& facts, std::string_view code) {
  // Tested before the comparison, so an empty body is called empty even when the server declared a
  // length.
  if (facts.actual_bytes == 0) return make_error(std::string(code) + ": downloaded payload was empty");
  // Any difference is refused, a surplus as well as a shortage. The two counts can be compared
  // because the client does not decompress. Without a declared length this check is passed over.
  if (facts.declared_length && *facts.declared_length != facts.actual_bytes) {
    return make_error(std::string(code) + ": downloaded payload was truncated");
  }
  return {};
}

}  // namespace

// Length comes before container, so a short body is reported as such and not as an unknown format.
// The suffix is added to whatever refusal the sniffer gives, text and truncated RIFF included, but
// not to the length refusals.
Result<AsrAudioContainer> check_asr_payload(const PayloadFacts& facts) {
  if (auto st = check_length(facts, "unsupported_audio_container"); !st) return std::move(st).error();
  auto container = sniff_asr_audio_container(facts.prefix, facts.actual_bytes);
  if (!container) return make_error(container.error().message() + diagnostic_suffix(facts));
  return container;
}

// Unlike the audio check, this passes the sniffer's refusal on without a diagnostic suffix.
Result<OcrImageContainer> check_ocr_payload(const PayloadFacts& facts) {
  if (auto st = check_length(facts, "unsupported_image_container"); !st) return std::move(st).error();
  return sniff_ocr_image_container(facts.prefix);
}

namespace {

// Sets the connect limit only; the idle limit is enforced outside the client, by get and
// body_to_file.
platform::HttpClient download_client(const DownloadLimits& limits) {
  platform::HttpClientOptions options;
  options.connect_timeout = limits.connect;
  return platform::HttpClient(std::move(options));
}

// Whole seconds are shown as seconds and the rest as milliseconds: 60000 gives "60 s", 1500 gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Ends once `last` has stood still for `idle`.
async::Awaitable<void> stalled(std::shared_ptr<Clock::time_point> last, Clock::duration idle) {
  for (;;) {
    // Read again after each sleep, since chunks may have moved `*last` meanwhile. With a limit of
    // 60 s and a chunk at second 50, the sleep ends at 60, finds the new due time of 110 and goes
    // on. Chunks therefore never have to restart a timer.
    const auto due = *last + idle;
    if (Clock::now() >= due) co_return;
    co_await async::sleep_until(due);
  }
}

// One GET without headers of our own; nothing when no response head came within `idle`.
async::Awaitable<std::optional<Result<platform::HttpResponse>>> get(platform::HttpClient client, std::string url,
                                                                     Clock::duration idle) {
  platform::HttpRequest request;
  request.url = std::move(url);
  auto sending = client.send(std::move(request));
  auto limit = async::sleep_for(idle);
  // Empty when the timer wins; otherwise it holds the client's result, which may itself be an
  // error. Callers must test both layers, first `!head` and then `!*head`.
  auto out = co_await async::value_unless(std::move(sending), std::move(limit));
  co_return out;
}

// When `stalled` is set, `body` keeps its default value and tells nothing of the transfer, so
// callers test `stalled` first.
struct BodyOutcome {
  platform::BodyToFile body;
  bool stalled = false;
};

// The body into `path`, at most `cap` bytes (the chunk that crosses it is not written); `seen` gets
// every chunk that is written, before it is.
async::Awaitable<BodyOutcome> body_to_file(platform::HttpResponse response, fs::path path, std::uint64_t cap,
                                           Clock::duration idle, std::function<void(std::string_view)> seen) {
  // Shared between the chunk callback, which writes it, and the stall watch, which reads it. It
  // starts at the present time, so a body whose first byte does not come also ends after `idle`.
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  std::function<void(std::string_view)> watched = [last, seen = std::move(seen)](std::string_view chunk) {
    *last = Clock::now();
    // download_to passes an empty function, and calling one would throw.
    if (seen) seen(chunk);
  };
  auto reading = response.read_to_file(std::move(path), cap, std::move(watched));
  auto watch = stalled(last, idle);
  auto body = co_await async::value_unless(std::move(reading), std::move(watch));
  BodyOutcome out;
  if (body) {
    out.body = std::move(*body);
  } else {
    out.stalled = true;
  }
  co_return out;
}

// Removes its file when dropped, unless released: a failed or abandoned download leaves nothing.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  // The error_code overload keeps the destructor from throwing, and a file that was never created
  // is no error. An empty path means released.
  ~PartFile() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  // A copy going out of scope would delete the file while the other owner still counts on it.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

Status rename_file(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return make_error("cannot rename " + from.string() + " to " + to.string() + ": " + std::strerror(errno));
  }
  return {};
}

// What tells the two capped downloads apart before the body's checks.
struct CappedInput {
  const char* request_failed;
  const char* status_failed;  // the status follows
  const char* too_large;
  const char* body_truncated;
  std::uint64_t cap;
  bool reads_content_type;
};

// The limits in these texts are written by hand: 256 MiB is the 268435456 bytes of kAudioInputCap.
// A changed cap needs a changed text.
constexpr CappedInput kAudioInput{"ASR download request failed", "ASR download failed with HTTP status ",
                                  "ASR download exceeded the 256 MiB limit", "ASR download body was truncated",
                                  kAudioInputCap, true};
constexpr CappedInput kImageInput{"OCR image download request failed", "OCR image download failed with HTTP status ",
                                  "OCR image download exceeded the 10 MiB limit",
                                  "OCR image download body was truncated", kImageInputCap, false};

// A header value quoted in diagnostics only when it is plain visible text.
std::string content_type_text(const std::optional<std::string>& value) {
  if (!value) return "unknown";
  for (unsigned char c : *value) {
    // One control character, DEL or non-ASCII byte discards the whole value; tab is let through.
    if (c != '\t' && (c < 32 || c > 126)) return "unknown";
  }
  return *value;
}

// The body into `part`, with what the checks need to know of the response.
async::Awaitable<Result<PayloadFacts>> fetch_capped(CappedInput input, std::string url, fs::path part,
                                                    DownloadLimits limits) {
  auto sending = get(download_client(limits), std::move(url), limits.idle);
  auto head = co_await std::move(sending);
  // The client's text names the origin only; the refusal stays the same whatever went wrong.
  if (!head || !*head) co_return make_error(input.request_failed);
  platform::HttpResponse response = std::move(**head);
  PayloadFacts facts;
  facts.status = response.status();
  if (!response.is_success()) co_return make_error(input.status_failed + response.status_text());
  facts.content_type = input.reads_content_type ? content_type_text(response.header("Content-Type")) : "unknown";
  facts.declared_length = response.content_length();
  // Refuses before a file is written. The cap passed to body_to_file still covers a missing
  // declaration, and a length equal to the cap is allowed.
  if (facts.declared_length && *facts.declared_length > input.cap) co_return make_error(input.too_large);

  auto prefix = std::make_shared<std::string>();
  std::function<void(std::string_view)> keep_prefix = [prefix](std::string_view chunk) {
    // Chunks come in any size, so the prefix may be gathered from several: with 10 bytes held, a
    // chunk of 100 adds six.
    if (prefix->size() < kPrefixBytes) prefix->append(chunk.substr(0, kPrefixBytes - prefix->size()));
  };
  auto reading = body_to_file(std::move(response), std::move(part), input.cap, limits.idle, std::move(keep_prefix));
  BodyOutcome body = co_await std::move(reading);
  // A stall gets the same text as a broken transfer here, unlike in download_to.
  if (body.stalled) co_return make_error(input.body_truncated);
  switch (body.body.fault) {
    case platform::BodyFault::none: break;
    case platform::BodyFault::transport: co_return make_error(input.body_truncated);
    case platform::BodyFault::too_large: co_return make_error(input.too_large);
    case platform::BodyFault::file: co_return std::move(body.body.error);
  }
  facts.actual_bytes = body.body.bytes;
  facts.prefix = std::move(*prefix);
  co_return facts;
}

// Fetches into work_dir/"{name}.download", checks the payload and renames it after its container.
template <typename Container>
async::Awaitable<Result<fs::path>> download_input(CappedInput input, Result<Container> (*check)(const PayloadFacts&),
                                                  std::string url, fs::path work_dir, DownloadLimits limits,
                                                  std::string name = "input") {
  // The extension is unknown until the bytes are checked, so the body first goes under this fixed
  // suffix.
  const fs::path part = work_dir / (name + ".download");
  auto fetching = fetch_capped(input, std::move(url), part, limits);
  auto facts = co_await std::move(fetching);
  if (!facts) co_return std::move(facts).error();
  auto container = check(*facts);
  if (!container) co_return std::move(container).error();
  fs::path final_path = work_dir / (name + "." + std::string(extension(*container)));
  if (auto st = rename_file(part, final_path); !st) co_return std::move(st).error();
  co_return final_path;
}

}  // namespace

async::Awaitable<Status> download_to(std::string url, fs::path destination, DownloadLimits limits) {
  // `url` is copied, not moved, because the error texts below quote it.
  auto sending = get(download_client(limits), url, limits.idle);
  auto head = co_await std::move(sending);
  if (!head) co_return make_error("download " + url + " failed: no response within " + duration_text(limits.idle));
  if (!*head) co_return std::move(*head).error();
  platform::HttpResponse response = std::move(**head);
  if (!response.is_success()) co_return make_error("download " + url + " failed: " + response.status_text());
  const std::string too_large = "download " + url + " exceeded the 64 MiB limit";
  if (auto declared = response.content_length(); declared && *declared > kPlainDownloadCap) {
    co_return make_error(too_large);
  }

  // The suffix is appended to the full name, "a.png" giving "a.png.download", which keeps both
  // names in one directory for the rename. From here on the destructor covers each return, and
  // also a coroutine destroyed during the transfer.
  PartFile part(fs::path(destination) += ".download");
  auto reading = body_to_file(std::move(response), part.path(), kPlainDownloadCap, limits.idle, {});
  BodyOutcome body = co_await std::move(reading);
  if (body.stalled) co_return make_error("download " + url + " stalled: no data for " + duration_text(limits.idle));
  // Tested before the general fault check, to give the limit's text instead of the client's.
  if (body.body.fault == platform::BodyFault::too_large) co_return make_error(too_large);
  if (!body.body.ok()) co_return std::move(body.body.error);
  if (auto st = rename_file(part.path(), destination); !st) co_return st;
  // Only after the rename has succeeded; a failed one leaves `part` to delete the file.
  part.release();
  co_return Status{};
}

// Downloads running at once in one `work_dir` need different names, or they would write the same
// "{name}.download".
async::Awaitable<Result<fs::path>> download_asr_input(std::string url, fs::path work_dir, DownloadLimits limits,
                                                      std::string name) {
  auto downloading =
      download_input(kAudioInput, &check_asr_payload, std::move(url), std::move(work_dir), limits, std::move(name));
  auto out = co_await std::move(downloading);
  co_return out;
}

// Uses the default name "input", so one `work_dir` can serve only one such download at a time.
async::Awaitable<Result<fs::path>> download_ocr_input(std::string url, fs::path work_dir, DownloadLimits limits) {
  auto downloading = download_input(kImageInput, &check_ocr_payload, std::move(url), std::move(work_dir), limits);
  auto out = co_await std::move(downloading);
  co_return out;
}

}  // namespace node_lib::ostrel
