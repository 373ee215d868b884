#include "runtime/downloads.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace node_lib::ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using node_test::LoopbackHttpServer;
using node_test::RecordedRequest;
using node_test::ServerReply;
using node_test::run_async;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// Sniffing

std::string riff(std::string_view form, std::uint32_t size) {
  std::string b = "RIFF";
  for (int i = 0; i < 4; ++i) b += static_cast<char>((size >> (8 * i)) & 0xff);
  b += form;
  return b;
}

TEST(SniffAudio, FirstMatchingRuleDecides) {
  const std::string unknown = "unsupported_audio_container: downloaded payload has an unknown container";
  const std::string text = "unsupported_audio_container: downloaded payload was text data";
  struct Case {
    std::string prefix;
    std::uint64_t actual;  // 0: the prefix's length
    std::string expected;  // an extension, or the refusal text
  };
  const std::vector<Case> cases = {
      {"<html>", 0, text},
      {" \t\n\f\r{\"error\":1}", 0, text},
      {"[1,2]", 0, text},
      {"  \n", 0, unknown},  // white space alone is not text data
      {"\x0b<", 0, unknown},  // a vertical tab is not skipped
      {"", 0, unknown},
      {std::string("\x1A\x45\xDF\xA3", 4) + "webm", 0,
       "unsupported_audio_container: WebM is not supported in protocol v1"},
      {riff("WAVE", 36), 12, "unsupported_audio_container: truncated RIFF/WAVE payload"},
      {riff("WAVE", 36), 43, "unsupported_audio_container: truncated RIFF/WAVE payload"},
      {riff("WAVE", 36), 44, "wav"},
      {riff("WAVE", 36), 1000, "wav"},  // trailing bytes are fine
      {riff("WAVE", 0xFFFFFFFF), 0xFFFFFFFFull + 8, "wav"},  // the size sum does not wrap
      {riff("WAVE", 0xFFFFFFFF), 0xFFFFFFFFull + 7, "unsupported_audio_container: truncated RIFF/WAVE payload"},
      {riff("WAVX", 36), 44, unknown},
      {"fLaC", 0, "flac"},
      {"OggS\0\x02"s, 0, "ogg"},
      {"ID3", 0, "mp3"},
      {"\xFF\xF3", 0, "mp3"},
      {"\xFF\xE0", 0, "mp3"},
      {"\xFF\xDF", 0, unknown},
      {"\xFF", 0, unknown},
      {std::string("\0\0\0\x20" "ftypM4A ", 12), 0, "m4a"},
      {std::string("\0\0\0\x20" "ftyp", 8), 0, unknown},  // ftyp needs 12 bytes
      {"caff\0\x01\0\0"s, 0, "caf"},
      {"FORM\0\0\0\x10" "AIFF"s, 0, "aiff"},
      {"FORM\0\0\0\x10" "AIFC"s, 0, "aiff"},
      {"FORM\0\0\0\x10" "AIF"s, 0, unknown},
      {"FORM\0\0\0\x10" "8SVX"s, 0, unknown},
      {" <?xml", 0, text},  // the text rule comes first
  };
  for (const Case& c : cases) {
    const std::uint64_t actual = c.actual != 0 ? c.actual : c.prefix.size();
    auto got = sniff_asr_audio_container(c.prefix, actual);
    const std::string shown = got ? std::string(extension(*got)) : got.error().message();
    EXPECT_EQ(shown, c.expected) << "prefix of " << c.prefix.size() << " bytes";
  }
}

TEST(SniffImage, FirstMatchingRuleDecides) {
  const std::string unknown = "unsupported_image_container: downloaded payload has an unknown container";
  struct Case {
    std::string prefix;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  \n<svg>", "unsupported_image_container: downloaded payload was text data"},
      {"{}", "unsupported_image_container: downloaded payload was text data"},
      {"\x89PNG\r\n\x1A\n", "png"},
      {"\x89PNG\r\n\x1A", unknown},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {"\xFF\xD8\xFF", "jpg"},
      {"\xFF\xD8", unknown},
      {riff("WEBP", 100), "webp"},
      {riff("WEBP", 100).substr(0, 11), unknown},
      {riff("WAVE", 100), unknown},
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"GIF88a", unknown},
      {"GIF8", unknown},
      {"", unknown},
  };
  for (const Case& c : cases) {
    auto got = sniff_ocr_image_container(c.prefix);
    const std::string shown = got ? std::string(extension(*got)) : got.error().message();
    EXPECT_EQ(shown, c.expected) << "prefix of " << c.prefix.size() << " bytes";
  }
}

TEST(PayloadChecks, LengthsFirstThenTheContainerWithTheDiagnosticSuffix) {
  PayloadFacts empty{.status = 200, .content_type = "audio/flac", .declared_length = 0, .actual_bytes = 0, .prefix = ""};
  EXPECT_EQ(check_asr_payload(empty).error().message(), "unsupported_audio_container: downloaded payload was empty");
  EXPECT_EQ(check_ocr_payload(empty).error().message(), "unsupported_image_container: downloaded payload was empty");

  PayloadFacts short_body{.status = 200, .content_type = "x", .declared_length = 100, .actual_bytes = 50,
                          .prefix = "fLaC"};
  EXPECT_EQ(check_asr_payload(short_body).error().message(),
            "unsupported_audio_container: downloaded payload was truncated");
  short_body.prefix = "\x89PNG\r\n\x1A\n";
  EXPECT_EQ(check_ocr_payload(short_body).error().message(),
            "unsupported_image_container: downloaded payload was truncated");

  PayloadFacts undeclared{.status = 200, .content_type = "unknown", .declared_length = std::nullopt,
                          .actual_bytes = 3, .prefix = std::string("\x00\x7f\xff", 3)};
  EXPECT_EQ(check_asr_payload(undeclared).error().message(),
            "unsupported_audio_container: downloaded payload has an unknown container; status=200 OK "
            "content_type=unknown declared_length=None actual_bytes=3 prefix16=007fff");
  // Images get no suffix.
  EXPECT_EQ(check_ocr_payload(undeclared).error().message(),
            "unsupported_image_container: downloaded payload has an unknown container");

  PayloadFacts ok{.status = 203, .content_type = "audio/ogg", .declared_length = 20, .actual_bytes = 20,
                  .prefix = "OggS"};
  ASSERT_TRUE(check_asr_payload(ok));
  EXPECT_EQ(extension(*check_asr_payload(ok)), "ogg");
  EXPECT_EQ(diagnostic_suffix(ok),
            "; status=203 Non-Authoritative Information content_type=audio/ogg declared_length=Some(20) "
            "actual_bytes=20 prefix16=4f676753");
}

// ---------------------------------------------------------------------------------------------
// Downloads against a loopback server

constexpr std::chrono::milliseconds kBigDeadline = 100s;

Result<fs::path> asr(std::string url, fs::path dir, DownloadLimits limits = {}) {
  auto r = run_async(download_asr_input(std::move(url), std::move(dir), limits), kBigDeadline);
  if (!r) return make_error("did not finish");
  return std::move(*r);
}

Result<fs::path> ocr(std::string url, fs::path dir, DownloadLimits limits = {}) {
  auto r = run_async(download_ocr_input(std::move(url), std::move(dir), limits), kBigDeadline);
  if (!r) return make_error("did not finish");
  return std::move(*r);
}

Status plain(std::string url, fs::path destination, DownloadLimits limits = {}) {
  auto r = run_async(download_to(std::move(url), std::move(destination), limits), kBigDeadline);
  if (!r) return make_error("did not finish");
  return std::move(*r);
}

std::string error_of(const Status& s) { return s ? std::string("(success)") : s.error().message(); }
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The first bytes of a file.
std::string head_of(const fs::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

ServerReply generated(std::string head, std::uint64_t size) {
  ServerReply r;
  r.generated_head = std::move(head);
  r.generated_size = size;
  return r;
}

// Without a declared length, so only the running count can stop it.
ServerReply undeclared(std::string head, std::uint64_t size) {
  ServerReply r = generated(std::move(head), size);
  r.chunked = true;
  return r;
}

ServerReply body(std::string bytes) {
  ServerReply r;
  r.body = std::move(bytes);
  return r;
}

const std::string kPng = "\x89PNG\r\n\x1A\n";
const std::string kFlac = "fLaC\0\0\0\x22 streaminfo and frames"s;

class Downloads : public node_test::TempDirTest {
 protected:
  LoopbackHttpServer server_;
  DownloadLimits quick_{.connect = 2s, .idle = 300ms};
};

TEST_F(Downloads, AudioSuccessLeavesOnlyTheNamedInput) {
  server_.on("/a", [](const RecordedRequest&) { return ServerReply::text(200, kFlac, "audio/flac"); });
  auto path = asr(server_.url("/a?sig=1"), dir_.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir_ / "input.flac");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("input.flac"));
  EXPECT_EQ(node_test::read_text(*path), kFlac);

  // One plain GET: no headers of our own, no credentials, no compression asked for.
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?sig=1");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);
}

TEST_F(Downloads, ImageSuccessIsNamedAfterItsContainer) {
  server_.on("/i", [](const RecordedRequest&) { return body("\xFF\xD8\xFF\xE0 jfif"); });
  auto path = ocr(server_.url("/i"), dir_.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir_ / "input.jpg");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("input.jpg"));
}

TEST_F(Downloads, AudioCapIsInclusive) {
  server_.on("/cap", [](const RecordedRequest&) { return generated("fLaC", kAudioInputCap); });
  auto path = asr(server_.url("/cap"), dir_.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::file_size(*path), kAudioInputCap);
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("input.flac"));
}

TEST_F(Downloads, AudioOneByteOverTheCapIsRefusedAndTheCrossingChunkNotWritten) {
  server_.on("/over", [](const RecordedRequest&) { return undeclared("fLaC", kAudioInputCap + 1); });
  auto path = asr(server_.url("/over"), dir_.path());
  EXPECT_EQ(error_of(path), "ASR download exceeded the 256 MiB limit");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("input.download"));
  EXPECT_LE(fs::file_size(dir_ / "input.download"), kAudioInputCap);
  EXPECT_EQ(head_of(dir_ / "input.download", 4), "fLaC");
}

TEST_F(Downloads, ImageCapIsInclusiveAndOneByteMoreIsRefused) {
  server_.on("/cap", [](const RecordedRequest&) { return generated(kPng, kImageInputCap); });
  server_.on("/over", [](const RecordedRequest&) { return undeclared(kPng, kImageInputCap + 1); });
  auto path = ocr(server_.url("/cap"), dir_.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir_ / "input.png");
  EXPECT_EQ(fs::file_size(*path), kImageInputCap);
  fs::remove(*path);

  EXPECT_EQ(error_of(ocr(server_.url("/over"), dir_.path())), "OCR image download exceeded the 10 MiB limit");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("input.download"));
  EXPECT_LE(fs::file_size(dir_ / "input.download"), kImageInputCap);
}

TEST_F(Downloads, DeclaredOversizeIsRefusedBeforeTheBody) {
  server_.on("/big", [](const RecordedRequest&) {
    ServerReply r = body("fLaC");
    r.declared_size = kAudioInputCap + 1;
    return r;
  });
  server_.on("/big-image", [](const RecordedRequest&) {
    ServerReply r = body(kPng);
    r.declared_size = kImageInputCap + 1;
    return r;
  });
  server_.on("/big-plain", [](const RecordedRequest&) {
    ServerReply r = body("x");
    r.declared_size = kPlainDownloadCap + 1;
    return r;
  });
  EXPECT_EQ(error_of(asr(server_.url("/big"), dir_.path())), "ASR download exceeded the 256 MiB limit");
  EXPECT_EQ(error_of(ocr(server_.url("/big-image"), dir_.path())), "OCR image download exceeded the 10 MiB limit");
  const std::string url = server_.url("/big-plain");
  EXPECT_EQ(error_of(plain(url, dir_ / "out.png")), "download " + url + " exceeded the 64 MiB limit");
  // Not even the temporary file was made.
  EXPECT_THAT(names_in(dir_.path()), IsEmpty());
}

TEST_F(Downloads, ErrorStatusesLeaveNoFile) {
  // Unknown paths get 404.
  EXPECT_EQ(error_of(asr(server_.url("/missing"), dir_.path())), "ASR download failed with HTTP status 404 Not Found");
  EXPECT_EQ(error_of(ocr(server_.url("/missing"), dir_.path())),
            "OCR image download failed with HTTP status 404 Not Found");
  const std::string url = server_.url("/missing?token=abc");
  EXPECT_EQ(error_of(plain(url, dir_ / "out.png")), "download " + url + " failed: 404 Not Found");
  server_.on("/down", [](const RecordedRequest&) { return ServerReply::text(503, "busy"); });
  EXPECT_EQ(error_of(asr(server_.url("/down"), dir_.path())),
            "ASR download failed with HTTP status 503 Service Unavailable");
  EXPECT_THAT(names_in(dir_.path()), IsEmpty());
}

TEST_F(Downloads, TextPayloadsAreRefusedWithTheDiagnosticSuffix) {
  const std::string html = "  \n<html><body>nope</body></html>";
  server_.on("/html", [&](const RecordedRequest&) { return ServerReply::text(200, html, "text/html; charset=utf-8"); });
  server_.on("/chunked", [](const RecordedRequest&) {
    ServerReply r = body(" <x>");
    r.chunked = true;  // no Content-Length, and no Content-Type either
    return r;
  });
  server_.on("/odd-type", [](const RecordedRequest&) {
    ServerReply r = ServerReply::text(200, "{}", "text/\xC3\xA9");
    return r;
  });

  EXPECT_EQ(error_of(asr(server_.url("/html"), dir_.path())),
            "unsupported_audio_container: downloaded payload was text data; status=200 OK "
            "content_type=text/html; charset=utf-8 declared_length=Some(" +
                std::to_string(html.size()) + ") actual_bytes=" + std::to_string(html.size()) +
                " prefix16=20200a3c68746d6c3e3c626f64793e6e");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("input.download"));
  EXPECT_EQ(error_of(asr(server_.url("/chunked"), dir_.path())),
            "unsupported_audio_container: downloaded payload was text data; status=200 OK "
            "content_type=unknown declared_length=None actual_bytes=4 prefix16=203c783e");
  EXPECT_EQ(error_of(asr(server_.url("/odd-type"), dir_.path())),
            "unsupported_audio_container: downloaded payload was text data; status=200 OK "
            "content_type=unknown declared_length=Some(2) actual_bytes=2 prefix16=7b7d");
  EXPECT_EQ(error_of(ocr(server_.url("/html"), dir_.path())),
            "unsupported_image_container: downloaded payload was text data");
}

TEST_F(Downloads, BrokenAndShortBodies) {
  // The connection ends before the declared length: the body broke off.
  server_.on("/cut", [](const RecordedRequest&) {
    ServerReply r = body("fLaC and then nothing");
    r.declared_size = 4096;
    return r;
  });
  // A declared length shorter than what the server writes: only the declared bytes are the payload,
  // and here they hold a WAVE header promising more.
  const std::string wave = riff("WAVE", 36) + std::string(32, '\0');
  server_.on("/short", [&](const RecordedRequest&) {
    ServerReply r = body(wave);
    r.declared_size = 12;
    return r;
  });
  server_.on("/empty", [](const RecordedRequest&) { return body(""); });

  EXPECT_EQ(error_of(asr(server_.url("/cut"), dir_.path())), "ASR download body was truncated");
  EXPECT_EQ(error_of(ocr(server_.url("/cut"), dir_.path())), "OCR image download body was truncated");
  EXPECT_EQ(error_of(asr(server_.url("/short"), dir_.path())),
            "unsupported_audio_container: truncated RIFF/WAVE payload; status=200 OK content_type=unknown "
            "declared_length=Some(12) actual_bytes=12 prefix16=524946462400000057415645");
  EXPECT_EQ(error_of(asr(server_.url("/empty"), dir_.path())),
            "unsupported_audio_container: downloaded payload was empty");
  EXPECT_EQ(error_of(ocr(server_.url("/empty"), dir_.path())),
            "unsupported_image_container: downloaded payload was empty");

  const std::string url = server_.url("/cut");
  Status cut = plain(url, dir_ / "out.png");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), Not(HasSubstr("/cut")));  // the client's text names no path
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("input.download"));
}

TEST_F(Downloads, OnlyHttpAndHttpsAreFetchedAlsoAfterARedirect) {
  server_.on("/to-file", [](const RecordedRequest&) { return ServerReply::redirect(302, "file:///etc/passwd"); });
  server_.on("/to-ftp", [](const RecordedRequest&) { return ServerReply::redirect(301, "ftp://127.0.0.1/a.flac"); });
  server_.on("/loop", [](const RecordedRequest&) { return ServerReply::redirect(302, "/loop"); });
  server_.on("/moved", [](const RecordedRequest&) { return ServerReply::redirect(307, "/a.flac"); });
  server_.on("/a.flac", [](const RecordedRequest&) { return body(kFlac); });

  for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/a.flac"),
                                server_.url("/to-file"), server_.url("/to-ftp"), server_.url("/loop")}) {
    EXPECT_EQ(error_of(asr(url, dir_.path())), "ASR download request failed") << url;
    EXPECT_EQ(error_of(ocr(url, dir_.path())), "OCR image download request failed") << url;
    Status s = plain(url, dir_ / "out.png");
    EXPECT_FALSE(s) << url;
  }
  EXPECT_THAT(error_of(plain("file:///etc/passwd", dir_ / "out.png")), HasSubstr("unsupported URL scheme \"file\""));
  EXPECT_THAT(error_of(plain(server_.url("/to-ftp"), dir_ / "out.png")), HasSubstr("unsupported URL scheme \"ftp\""));
  EXPECT_THAT(names_in(dir_.path()), IsEmpty());

  // At most 10 redirects: the first request and ten more, then the download gives up.
  const auto before = server_.requests().size();
  EXPECT_FALSE(asr(server_.url("/loop"), dir_.path()));
  EXPECT_EQ(server_.requests().size() - before, 11u);

  auto path = asr(server_.url("/moved"), dir_.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir_ / "input.flac");
}

TEST_F(Downloads, CredentialsInTheUrlAreNeverSent) {
  server_.on("/a.flac", [](const RecordedRequest&) { return body(kFlac); });
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/a.flac";
  auto path = asr(url, dir_.path());
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_TRUE(plain(url, dir_ / "copy.flac"));
  for (const RecordedRequest& seen : server_.requests()) {
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    for (const auto& [name, value] : seen.headers) EXPECT_THAT(value, Not(HasSubstr("secret"))) << name;
  }
}

TEST_F(Downloads, MissingWorkDirectoryGivesTheFileSystemsText) {
  server_.on("/a.flac", [](const RecordedRequest&) { return body(kFlac); });
  const fs::path missing = dir_ / "gone";
  EXPECT_EQ(error_of(asr(server_.url("/a.flac"), missing)),
            "cannot create " + (missing / "input.download").string() + ": No such file or directory");
  EXPECT_THAT(error_of(plain(server_.url("/a.flac"), missing / "out.png")), HasSubstr("No such file or directory"));
}

TEST_F(Downloads, SilentPeersEndTheDownload) {
  server_.on("/silent", [](const RecordedRequest&) { return ServerReply::silence(); });
  server_.on("/stuck", [](const RecordedRequest&) {
    ServerReply r = body("fLaC");
    r.declared_size = 4096;
    r.hold_open = true;  // a few bytes, then nothing
    return r;
  });
  EXPECT_EQ(error_of(asr(server_.url("/silent"), dir_.path(), quick_)), "ASR download request failed");
  EXPECT_EQ(error_of(ocr(server_.url("/stuck"), dir_.path(), quick_)), "OCR image download body was truncated");
  EXPECT_EQ(error_of(asr(server_.url("/stuck"), dir_.path(), quick_)), "ASR download body was truncated");
  fs::remove(dir_ / "input.download");

  const std::string silent = server_.url("/silent");
  EXPECT_EQ(error_of(plain(silent, dir_ / "out.png", quick_)), "download " + silent + " failed: no response within 300 ms");
  const std::string stuck = server_.url("/stuck");
  EXPECT_EQ(error_of(plain(stuck, dir_ / "out.png", quick_)), "download " + stuck + " stalled: no data for 300 ms");
  EXPECT_THAT(names_in(dir_.path()), IsEmpty());
}

TEST_F(Downloads, PlainDownloadWritesOrReplacesTheFile) {
  server_.on("/img", [](const RecordedRequest&) { return body("image bytes"); });
  server_.on("/empty", [](const RecordedRequest&) { return body(""); });
  const fs::path dest = dir_ / "job-ref-0.png";
  node_test::write_text(dest, "an older, longer file");
  ASSERT_TRUE(plain(server_.url("/img"), dest));
  EXPECT_EQ(node_test::read_text(dest), "image bytes");
  // An empty body is an empty file; no content check here.
  ASSERT_TRUE(plain(server_.url("/empty"), dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("job-ref-0.png"));
}

TEST_F(Downloads, PlainDownloadCapIsInclusiveAndOverTheCapLeavesNoFile) {
  server_.on("/cap", [](const RecordedRequest&) { return generated("", kPlainDownloadCap); });
  server_.on("/over", [](const RecordedRequest&) { return undeclared("", kPlainDownloadCap + 1); });
  const fs::path dest = dir_ / "input.png";
  ASSERT_TRUE(plain(server_.url("/cap"), dest));
  EXPECT_EQ(fs::file_size(dest), kPlainDownloadCap);
  EXPECT_TRUE(node_test::matches_pattern(0, head_of(dest, 4096)));
  fs::remove(dest);

  const std::string url = server_.url("/over");
  EXPECT_EQ(error_of(plain(url, dest)), "download " + url + " exceeded the 64 MiB limit");
  EXPECT_THAT(names_in(dir_.path()), IsEmpty());
}

TEST_F(Downloads, ADroppedPlainDownloadLeavesNoFile) {
  server_.on("/stuck", [](const RecordedRequest&) {
    ServerReply r = body("partial");
    r.declared_size = 4096;
    r.hold_open = true;
    return r;
  });
  const fs::path dest = dir_ / "out.png";
  auto task = [&]() -> async::Awaitable<bool> {
    auto download = download_to(server_.url("/stuck"), dest);
    auto later = async::sleep_for(500ms);
    auto out = co_await async::value_unless(std::move(download), std::move(later));
    co_return out.has_value();
  };
  auto finished = run_async(task());
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  EXPECT_THAT(names_in(dir_.path()), IsEmpty());
}

}  // namespace
}  // namespace node_lib::ostrel
