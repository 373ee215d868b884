// Output uploads against a loopback server: the reply's URL choice, the decoding faults, the status
// texts, the request as sent (method, one content type, no credentials, the file's bytes), and the
// limits that keep a silent relay from holding the caller.
#include "agent/output_upload.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "testing/async_result.hpp"
#include "testing/quiet_listener.hpp"
#include "testing/temp_dir.hpp"
#include "testing/upload_redirects.hpp"
#include "platform/net/http_client.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::RecordedRequest;
using node_test::ServerReply;

TEST(UploadResponseTest, TheServedUrlIsMediaThenAudioThenImageAndFaultsAreOneText) {
  struct Case {
    std::string body;
    std::optional<std::string> url;  // none: "error decoding response body"
  };
  // An empty string counts as absent, so an empty media_url falls through to audio_url and three
  // empty ones give an empty result, which is still a success. Null, a number, a repeated key, a
  // body that is not an object and a truncated or empty body are faults. Unknown fields are
  // ignored whatever their type.
  const std::vector<Case> cases{
      {R"({"media_url":"A","image_url":"B"})", "A"},
      {R"({"audio_url":"C","image_url":"B"})", "C"},
      {R"({"image_url":"B"})", "B"},
      {R"({})", ""},
      {R"({"media_url":"","audio_url":"C","image_url":"B"})", "C"},
      {R"({"media_url":"","audio_url":"","image_url":""})", ""},
      {R"({"image_url":"B","other":null,"more":{"x":[1]}})", "B"},
      {R"({"image_url":null})", std::nullopt},
      {R"({"media_url":7})", std::nullopt},
      {R"({"audio_url":"C","audio_url":"D"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("A")", std::nullopt},
      {R"({"media_url":"A")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<UploadResponse> decoded = decode_upload_response(c.body);
    // A fault case must leave the loop here, since a failed result has no value for served_url to
    // read.
    if (!c.url) {
      ASSERT_FALSE(decoded) << c.body;
      EXPECT_EQ(decoded.error().message(), "error decoding response body") << c.body;
      continue;
    }
    ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message();
    EXPECT_EQ(served_url(*decoded), *c.url) << c.body;
  }
}

// The file at `path`, opened.
platform::ReadOnlyFile opened(const std::filesystem::path& path) {
  Result<platform::ReadOnlyFile> file = platform::ReadOnlyFile::open(path);
  EXPECT_TRUE(file) << file.error().message();
  return std::move(*file);
}

// Gives each test its own server and directory, so the recorded requests of one test cannot be
// counted in another.
class OutputUpload : public node_test::TempDirTest {
 protected:
  std::filesystem::path file(std::string_view name, std::string_view content) const {
    const auto p = dir_ / name;
    node_test::write_text(p, content);
    return p;
  }
  // Blocks until the upload has finished and opens the file anew for each call. The path is
  // resolved against the loopback server, so a URL elsewhere has to go to upload_output directly.
  Result<std::string> upload(std::string path, std::filesystem::path f, std::string type,
                             UploadLimits limits = {}) {
    return node_test::run_result(upload_output(server_.url(path), opened(f), std::move(type), limits));
  }
  node_test::LoopbackHttpServer server_;
};

TEST_F(OutputUpload, APostOfTheFileWithItsContentTypeAndNoCredentialsGivesTheServedUrl) {
  // The reply names both URLs with image_url first, so the expected result shows that preference
  // and not field order decides.
  server_.on("/up", [](const RecordedRequest&) {
    return ServerReply::text(201, R"({"image_url":"https://cdn/x.png","media_url":"https://cdn/x"})",
                             "application/json");
  });
  struct Case {
    std::string name, content, type;
  };
  // The third file is empty on purpose: its request must still carry a Content-Length of 0 and its
  // own type.
  const std::vector<Case> cases{{"a.png", "png bytes", "image/png"},
                                {"a.wav", "wav bytes", "audio/wav"},
                                {"a.mp4", "", "video/mp4"}};
  for (const Case& c : cases) {
    // The query string belongs to the upload URL and must reach the server unchanged, as the check
    // on the target shows.
    const Result<std::string> url = upload("/up?sig=abc", file(c.name, c.content), c.type);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "https://cdn/x");
  }
  const auto requests = server_.requests();
  // The loop below indexes the requests by case, so a missing one has to stop the test here.
  ASSERT_EQ(requests.size(), cases.size());
  // The uploads ran one after another, each finished before the next, so request i belongs to case
  // i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/up?sig=abc");
    EXPECT_EQ(r.header("Content-Type"), cases[i].type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(cases[i].content.size()));
    EXPECT_FALSE(r.header("Authorization").has_value());
    EXPECT_FALSE(r.header("Cookie").has_value());
    EXPECT_EQ(r.body, cases[i].content);
  }
}

TEST_F(OutputUpload, ALargeFileIsSentWhole) {
  server_.on("/up", [](const RecordedRequest&) { return ServerReply::text(200, R"({"media_url":"m"})"); });
  const auto p = dir_ / "big.mp4";
  {
    // The inner scope closes the stream before the upload opens the file; otherwise buffered bytes
    // at the end could be missing from what is sent.
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Writes 24 blocks of 1 MiB, 25,165,824 bytes in all, without holding the whole file in
    // memory.
    for (std::uint64_t offset = 0; offset < (24u << 20); offset += block.size()) {
      // The pattern is filled from the block's offset in the file, not from zero for each block,
      // so it runs on across block borders and the server can check the body as one sequence.
      node_test::fill_pattern(offset, std::span<char>(block.data(), block.size()));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const Result<std::string> url = upload("/up", p, "video/mp4");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "m");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Size and pattern are checked separately: the first shows that nothing was cut off, the second
  // that the content arrived as written.
  EXPECT_EQ(requests[0].body_size, 24u << 20);
  EXPECT_TRUE(requests[0].body_matches_pattern);
}

TEST_F(OutputUpload, FailuresKeepTheirTexts) {
  // The body is a valid upload reply, so this case shows that the status is judged first and a
  // failed status never yields a URL.
  server_.on("/500", [](const RecordedRequest&) { return ServerReply::text(500, R"({"media_url":"m"})"); });
  server_.on("/404", [](const RecordedRequest&) { return ServerReply::text(404, "gone"); });
  server_.on("/null", [](const RecordedRequest&) { return ServerReply::text(200, R"({"image_url":null})"); });
  // The status is a success, so the failure comes from decoding the body and has the same text as
  // the null case.
  server_.on("/html", [](const RecordedRequest&) { return ServerReply::text(200, "<html>", "text/html"); });
  const auto f = file("a.png", "png");
  struct Case {
    std::string url;  // a path on the server, or a whole URL
    std::string error;
  };
  const std::vector<Case> cases{
      {"/500", "upload failed: 500 Internal Server Error"},
      {"/404", "upload failed: 404 Not Found"},
      {"/null", "error decoding response body"},
      {"/html", "error decoding response body"},
      {"ftp://127.0.0.1/up", "unsupported URL scheme \"ftp\" (expected http or https)"},
      {"file:///tmp/up", "unsupported URL scheme \"file\" (expected http or https)"},
  };
  for (const Case& c : cases) {
    // Entries with a leading slash are paths on the server. The others are whole URLs whose scheme
    // must be refused before any request is made, so nothing needs to listen at them.
    const std::string url = c.url.starts_with("/") ? server_.url(c.url) : c.url;
    // Calls upload_output directly because the fixture's helper would put the server's address in
    // front of the whole URLs.
    const Result<std::string> got = node_test::run_result(upload_output(url, opened(f), "image/png"));
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
  }
}

TEST_F(OutputUpload, OnlyRedirectsThatResendTheBodyAreFollowedAndNeverFromHttpsToHttp) {
  const node_test::TestCa ca = node_test::make_test_ca();
  struct Case {
    const char* type;  // output and talk uploads alike: both are this one POST
    bool tls;
  };
  // The two plain http cases differ in content type alone; the third runs the same redirect checks
  // with the hosts on TLS.
  for (const Case c : {Case{"image/png", false}, Case{"audio/wav", false}, Case{"video/mp4", true}}) {
    SCOPED_TRACE(std::string(c.type) + (c.tls ? " over https" : " over http"));
    const auto f = file("a.bin", "the output bytes");
    node_test::UploadRedirectKind kind;
    // This is the reply at the end of a followed redirect. Its media_url is what the upload
    // callback expects back.
    kind.landed = ServerReply::text(201, R"({"media_url":"https://cdn/m"})", "application/json");
    if (c.tls) kind.hosts.tls = ca.server;
    UploadLimits limits;
    // The TLS hosts use a certificate from the test's own authority, so the client must be given
    // its root or the handshake would fail before any redirect. The http cases get the same
    // limits.
    limits.roots = platform::TlsRoots::from_pem(ca.root_pem);
    // Returns the error text on failure and nothing on success, which is how the shared redirect
    // checks tell the two apart. It captures locals of this pass by reference, so kind must not
    // outlive the pass.
    kind.upload = [&](const std::string& base) -> std::optional<std::string> {
      const Result<std::string> got = node_test::run_result(upload_output(base, opened(f), c.type, limits));
      if (!got) return got.error().message();
      EXPECT_EQ(*got, "https://cdn/m");
      return std::nullopt;
    };
    // A redirect that is not followed ends as an ordinary failed status, so its text is built the
    // same way as for a 404 or a 500.
    kind.refused = [](unsigned status) { return "upload failed: " + platform::http_status_text(status); };
    node_test::expect_upload_redirects(kind);
  }
}

TEST_F(OutputUpload, ARelayThatTakesTheUploadAndNeverAnswersIsLeftAfterTheStallLimit) {
  server_.on("/silent", [](const RecordedRequest&) { return ServerReply::silence(); });
  UploadLimits limits;
  // Far below the 10 s bound at the end, so a loaded machine still passes while a client that
  // ignored this limit would not.
  limits.stall = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const Result<std::string> got = upload("/silent", file("a.png", "png"), "image/png", limits);
  ASSERT_FALSE(got);
  // The text names the origin alone: neither the path nor a query appears in it.
  EXPECT_EQ(got.error().message(), "request to http://127.0.0.1:" + std::to_string(server_.port()) + " timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(OutputUpload, ARelayThatStopsReadingTheBodyIsLeftAfterTheStallLimit) {
  // Nothing accepts: the kernel takes the connection and a few buffers of the body, then the upload
  // can move no further.
  node_test::QuietListener listener;
  const auto big = dir_ / "big.mp4";
  // Extends an empty file to 256 MiB without writing the bytes. The size has to exceed what the
  // kernel buffers for a connection nobody reads, or the send would complete and the wait would be
  // for the reply instead.
  std::filesystem::resize_file(file("big.mp4", ""), 256u << 20);
  UploadLimits limits;
  limits.stall = 300ms;
  const std::string url = listener.origin() + "/up";
  // The 20 s limit ends the test even if the stall limit does not work, so a hang shows up as a
  // failure.
  const Result<std::string> got = node_test::run_result(upload_output(url, opened(big), "video/mp4", limits), 20s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "request to " + listener.origin() + " timed out");
}

TEST_F(OutputUpload, ASlowButMovingReplyIsNotAStall) {
  // Each wait is shorter than the stall limit, their sum longer.
  server_.on("/slow", [](const RecordedRequest&) {
    ServerReply r = ServerReply::text(200, R"({"media_url":"m"})");
    r.delay = 250ms;
    return r;
  });
  UploadLimits limits;
  limits.stall = 2s;
  for (int i = 0; i < 3; ++i) {
    const Result<std::string> got = upload("/slow", file("a.png", "png"), "image/png", limits);
    ASSERT_TRUE(got) << got.error().message();
  }
}

}  // namespace
}  // namespace node_lib::agent
