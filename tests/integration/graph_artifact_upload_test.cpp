// Artifact uploads against a loopback HTTPS relay: the status query, single and multipart PUTs, reuse
// of what the relay holds, and the retries.
#include "graph/artifact_upload.hpp"
#include "graph/bundle.hpp"
#include "graph/graph_run.hpp"

#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"
#include "testing/upload_redirects.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace node_lib::graph {
namespace {

namespace fs = std::filesystem;
using node_test::RecordedRequest;
using node_test::ServerReply;
using node_test::run_async;
using protocol::GraphRunArtifact;
using Clock = std::chrono::steady_clock;

// The part size is 8 MiB: literals such as 8388608 in the JSON below and the 20 MiB split into 8,
// 8 and 4 rest on it, so a new part size means changing those too.
constexpr std::uint64_t kPart = kArtifactPartSize;

// The byte at i is (i * 31 + i / 4096 + salt) mod 256, so a failing run can be repeated exactly.
// The i / 4096 term shifts the pattern by one in each 4 KiB block, and the whole pattern comes
// round again after 256 blocks, or 1 MiB. Two whole parts of one content therefore have equal
// bytes and equal digests.
std::string bytes_of(std::uint64_t size, char salt = 0) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 4096 + salt) & 0xff);
  return s;
}

// Each test writes a file with artifact(), registers replies with on_status() and on_put(), runs
// upload(), then compares the returned metrics with what the server recorded. The server and the
// temporary directory belong to the fixture, so request logs and PUT times build up over a test
// that loops over cases.
class GraphArtifactUpload : public ::testing::Test {
 protected:
  // The server's certificate and the client's root come from the same test CA, which is what lets
  // the HTTPS handshake succeed. ca_ has to be declared before server_, because members are built
  // in declaration order and options(ca_) reads it.
  GraphArtifactUpload() : ca_(node_test::make_test_ca()), server_(options(ca_)) {
    client_.emplace(*relay_client(platform::TlsRoots::from_pem(ca_.root_pem)));
  }

  static node_test::ServerOptions options(const node_test::TestCa& ca) {
    node_test::ServerOptions o;
    o.tls = ca.server;
    return o;
  }

  // Writes an artifact file of `content` under the run directory.
  GraphRunArtifact artifact(const std::string& name, const std::string& content) {
    const fs::path file = dir_ / "run" / (name + ".bin");
    // The parent is created from the full file path because a name may hold a slash: "a b/c.png"
    // lands in run/a b/c.png.bin.
    fs::create_directories(file.parent_path());
    node_test::write_text(file, content);
    // Size and digest are taken from the string and not from the disk, so a test can rewrite the
    // file afterwards and still hold the record of the old contents. The path is relative to the
    // run directory that upload() passes on.
    return GraphRunArtifact{name, "graph.output", name + ".bin", "image/png", content.size(), sha256_hex(content)};
  }

  std::string base() const { return server_.url("/jobs/j1"); }

  // Answers every PUT of `name` with `statuses` in turn (then 200), recording when each came.
  void on_put(const std::string& name, std::vector<unsigned> statuses = {}) {
    // The list is captured by value because the handler runs after this call has returned. With
    // {503, 503} the first two PUTs get 503 and the third gets 200.
    server_.on("/jobs/j1/artifacts/" + name, [this, statuses](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      // The position in the list is the number of PUT times recorded so far, under whatever name.
      // Registering a route again does not reset it, so a test that gives a second list must clear
      // put_times_ first.
      const std::size_t n = put_times_.size();
      put_times_.push_back(Clock::now());
      return ServerReply::text(n < statuses.size() ? statuses[n] : 200, "ok");
    });
  }

  // The status route is keyed by the digest of the whole artifact, not by its name, and gives the
  // same reply however often it is asked.
  void on_status(const std::string& digest, ServerReply reply) {
    server_.on("/jobs/j1/artifact-uploads/" + digest, [reply](const RecordedRequest&) { return reply; });
  }

  // Two layers of failure are folded into one: an empty outer result means the coroutine did not
  // end within 60 seconds and becomes "did not finish", while an error from the upload itself is
  // passed through with its own text. An empty base_url stands for the fixture's own job URL.
  Result<GraphUploadMetrics> upload(GraphRunArtifact a, std::string base_url = {}) {
    if (base_url.empty()) base_url = base();
    auto r = run_async(upload_artifact(*client_, base_url, dir_ / "run", std::move(a)), std::chrono::seconds(60));
    if (!r) return make_error("did not finish");
    return std::move(*r);
  }

  // Filters the server's whole request log, so the list covers the fixture's lifetime. Tests that
  // loop over cases take the count before an upload and compare the difference.
  std::vector<RecordedRequest> puts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }

  // Declaration order matters here: server_ is built from ca_.
  node_test::TestCa ca_;
  node_test::LoopbackHttpServer server_;
  std::optional<platform::HttpClient> client_;
  node_test::TempDir dir_;
  std::mutex mutex_;
  std::vector<Clock::time_point> put_times_;
};

// The parts argument is spliced in as raw JSON, so the caller must pass a well-formed array. The
// trailing "extra" field checks in passing that the decoder accepts fields it does not know.
std::string status_json(bool complete, const std::string& sha, std::uint64_t size, std::uint64_t count,
                        const std::string& parts = "[]") {
  return std::string(R"({"complete":)") + (complete ? "true" : "false") + R"(,"sha256":")" + sha +
         R"(","size_bytes":)" + std::to_string(size) + R"(,"part_count":)" + std::to_string(count) +
         R"(,"parts":)" + parts + R"(,"extra":1})";
}

// Keeps the recorded order, since the tests compare the list exactly: a header that is added,
// dropped or moved fails them. Host is left out in both spellings.
std::vector<std::string> header_names(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) {
    if (k != "Host" && k != "host") names.push_back(k);
  }
  return names;
}

// A content of exactly kPart bytes is the largest that still goes in one request. No status route
// is registered, and the upload must go ahead regardless.
TEST_F(GraphArtifactUpload, SingleRequestHeadersInOrder) {
  const std::string content = bytes_of(kPart);
  auto a = artifact("preview", content);
  a.path = "./preview.bin";  // sent as given
  on_put("preview");
  auto m = upload(a);
  ASSERT_TRUE(m) << m.error().message();
  // The metrics read: bytes sent, requests or parts sent, bytes the relay already held, parts it
  // already held.
  EXPECT_EQ(*m, (GraphUploadMetrics{kPart, 1, 0, 0}));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  const auto& put = sent[0];
  EXPECT_EQ(put.path, "/jobs/j1/artifacts/preview");
  EXPECT_EQ(header_names(put), (std::vector<std::string>{"Content-Type", "Content-Length", "X-Artifact-Size",
                                                         "X-Artifact-Sha256", "X-Artifact-Path", "X-Artifact-Kind"}));
  EXPECT_EQ(put.header("Content-Type"), "image/png");
  EXPECT_EQ(put.header("Content-Length"), std::to_string(kPart));
  EXPECT_EQ(put.header("X-Artifact-Size"), std::to_string(kPart));
  EXPECT_EQ(put.header("X-Artifact-Sha256"), a.sha256);
  EXPECT_EQ(put.header("X-Artifact-Path"), "./preview.bin");
  EXPECT_EQ(put.header("X-Artifact-Kind"), "graph.output");
  EXPECT_EQ(put.body_size, kPart);
  // The server keeps only the first kKeptBodyBytes of a body, so the contents are compared up to
  // there and the full length is checked through body_size.
  EXPECT_EQ(put.body, content.substr(0, node_test::RecordedRequest::kKeptBodyBytes));
  // The status was asked first, with a GET and nothing else.
  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path, "/jobs/j1/artifact-uploads/" + a.sha256);
}

// 8388609 bytes split into parts of 8388608 and 1, the smallest content that needs the multipart
// form.
TEST_F(GraphArtifactUpload, OneByteMoreGoesInTwoParts) {
  const std::string content = bytes_of(kPart + 1);
  auto a = artifact("big", content);
  on_put("big");
  auto m = upload(a);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (GraphUploadMetrics{kPart + 1, 2, 0, 0}));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 2u);
  // The part headers follow the six of a single request, which stay in the same order.
  const std::vector<std::string> part_headers = {"Content-Type",          "Content-Length",        "X-Artifact-Size",
                                                 "X-Artifact-Sha256",     "X-Artifact-Path",       "X-Artifact-Kind",
                                                 "X-Artifact-Part-Index", "X-Artifact-Part-Count", "X-Artifact-Part-Size",
                                                 "X-Artifact-Part-Sha256"};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string part = content.substr(i * kPart, i == 0 ? kPart : 1);
    EXPECT_EQ(header_names(sent[i]), part_headers);
    EXPECT_EQ(sent[i].header("X-Artifact-Part-Index"), std::to_string(i));
    EXPECT_EQ(sent[i].header("X-Artifact-Part-Count"), "2");
    EXPECT_EQ(sent[i].header("X-Artifact-Part-Size"), std::to_string(part.size()));
    EXPECT_EQ(sent[i].header("X-Artifact-Part-Sha256"), sha256_hex(part));
    EXPECT_EQ(sent[i].header("Content-Length"), std::to_string(part.size()));
    // X-Artifact-Size is the size of the whole artifact on both parts, while Content-Length and
    // X-Artifact-Part-Size give that of the part.
    EXPECT_EQ(sent[i].header("X-Artifact-Size"), std::to_string(kPart + 1));
    EXPECT_EQ(sent[i].body_size, part.size());
  }
  EXPECT_EQ(sent[1].body, content.substr(kPart));
}

// artifact_part_sizes() returns no parts for size 0, yet one PUT with an empty body must go out
// and count as one request. It uses the single form, without part headers.
TEST_F(GraphArtifactUpload, EmptyArtifactIsOneEmptyPut) {
  auto a = artifact("empty", "");
  on_put("empty");
  auto m = upload(a);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (GraphUploadMetrics{0, 1, 0, 0}));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_EQ(sent[0].body_size, 0u);
  EXPECT_FALSE(sent[0].header("X-Artifact-Part-Index"));
}

TEST_F(GraphArtifactUpload, StatusAnswers) {
  const std::string small = bytes_of(1000);
  const std::string sha = sha256_hex(small);
  struct Case {
    const char* what;
    ServerReply status;
    std::string error;  // empty: success
    GraphUploadMetrics metrics;
    // PUTs expected from this case alone, not the running total.
    std::size_t puts;
  };
  // A complete upload counts at least one reused part, even when the relay lists none, and its
  // 1000 reused bytes come from the artifact and not from the listed part sizes of 1 and 1. An
  // incomplete one that fits a single request is sent whole: neither the held part nor the odd
  // part count of 5 matters. Digest and size are compared even when the relay says complete.
  // Column 17 in the last error is the closing brace of the 17-character body.
  const std::vector<Case> cases = {
      {"404 starts fresh", ServerReply::text(404, "none"), "", {1000, 1, 0, 0}, 1},
      {"403 fails before sending", ServerReply::text(403, "no"),
       "graph artifact upload status failed for s: 403 Forbidden", {}, 0},
      {"complete without parts", ServerReply::text(200, status_json(true, sha, 1000, 0)), "", {0, 0, 1000, 1}, 0},
      {"complete with parts",
       ServerReply::text(200, status_json(true, sha, 1000, 2,
                                          R"([{"index":0,"size_bytes":1,"sha256":"x"},{"index":1,"size_bytes":1,"sha256":"y"}])")),
       "", {0, 0, 1000, 2}, 0},
      {"incomplete small is sent whole",
       ServerReply::text(200, status_json(false, sha, 1000, 5, R"([{"index":0,"size_bytes":1000,"sha256":")" + sha + R"("}])")),
       "", {1000, 1, 0, 0}, 1},
      {"other digest", ServerReply::text(200, status_json(true, std::string(64, '0'), 1000, 1)),
       "relay returned mismatched upload status for s", {}, 0},
      {"other size", ServerReply::text(200, status_json(true, sha, 999, 1)),
       "relay returned mismatched upload status for s", {}, 0},
      {"undecodable", ServerReply::text(200, R"({"complete":true})"), "missing field `sha256` at line 1 column 17",
       {}, 0},
  };
  for (const auto& c : cases) {
    // The cases share one digest and one name, so each round puts its own reply on the same route.
    server_.on("/jobs/j1/artifact-uploads/" + sha, [reply = c.status](const RecordedRequest&) { return reply; });
    on_put("s");
    const std::size_t before = puts().size();
    auto m = upload(artifact("s", small));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.what << ": " << m.error().message();
      EXPECT_EQ(*m, c.metrics) << c.what;
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(puts().size() - before, c.puts) << c.what;
  }
}

// 2 * 8388608 + 5 bytes make three parts. The relay holds 0 and 2 correctly and lists 1 with a
// wrong digest, so only part 1 goes out.
TEST_F(GraphArtifactUpload, HeldPartsAreSkippedAndAWrongOneResent) {
  const std::string content = bytes_of(2 * kPart + 5);
  auto a = artifact("multi", content);
  // substr stops at the end of the string, so part(2) is the last 5 bytes and not a full part.
  const auto part = [&](std::size_t i) { return content.substr(i * kPart, kPart); };
  // Index 0 is listed twice: the later entry wins.
  const std::string parts = R"([{"index":0,"size_bytes":8388608,"sha256":")" + std::string(64, 'f') +
                            R"("},{"index":0,"size_bytes":8388608,"sha256":")" + sha256_hex(part(0)) +
                            R"("},{"index":1,"size_bytes":8388608,"sha256":")" + std::string(64, 'f') +
                            R"("},{"index":2,"size_bytes":5,"sha256":")" + sha256_hex(part(2)) + R"("}])";
  on_status(a.sha256, ServerReply::text(200, status_json(false, a.sha256, a.size_bytes, 3, parts)));
  on_put("multi");
  auto m = upload(a);
  ASSERT_TRUE(m) << m.error().message();
  // One whole part sent; the reused side is 8388608 + 5 bytes in two parts. The duplicate entry
  // for index 0 must not be counted twice.
  EXPECT_EQ(*m, (GraphUploadMetrics{kPart, 1, kPart + 5, 2}));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Artifact-Part-Index"), "1");
  EXPECT_EQ(sent[0].header("X-Artifact-Part-Count"), "3");
  EXPECT_EQ(sent[0].header("X-Artifact-Part-Sha256"), sha256_hex(part(1)));
}

// 20 MiB in parts of 8 MiB makes three, but the relay reports two. Parts cut differently cannot be
// combined, so the upload must stop before any PUT.
TEST_F(GraphArtifactUpload, IncompatiblePartCount) {
  const std::string content = bytes_of(20ull << 20);
  auto a = artifact("twenty", content);
  on_status(a.sha256, ServerReply::text(200, status_json(false, a.sha256, a.size_bytes, 2)));
  on_put("twenty");
  auto m = upload(a);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "relay has an incompatible multipart contract for twenty");
  EXPECT_TRUE(puts().empty());
}

TEST_F(GraphArtifactUpload, RetriesWithGrowingWaits) {
  const std::string content = "body";
  auto a = artifact("r", content);
  on_put("r", {503, 503});
  auto m = upload(a);
  ASSERT_TRUE(m) << m.error().message();
  // Three PUTs were made, but the metrics count the 4 bytes and the request once: attempts that
  // failed are not added.
  EXPECT_EQ(*m, (GraphUploadMetrics{4, 1, 0, 0}));
  ASSERT_EQ(put_times_.size(), 3u);
  // Only lower bounds are checked, so a slow machine cannot fail the test. The second wait is
  // twice the first.
  EXPECT_GE(put_times_[1] - put_times_[0], std::chrono::milliseconds(250));
  EXPECT_GE(put_times_[2] - put_times_[1], std::chrono::milliseconds(500));
}

TEST_F(GraphArtifactUpload, FailureStatuses) {
  struct Case {
    std::vector<unsigned> statuses;
    std::size_t attempts;
    std::string error;
  };
  // 429, 500 and 503 are tried again, while 400, 404 and 409 end the upload at once. Three
  // attempts is the limit: after {503, 503, 503} the route would answer 200, so a fourth attempt
  // would turn the expected failure into a success. The error names the last status received.
  const std::vector<Case> cases = {
      {{409}, 1, "graph artifact upload failed for f: HTTP 409 Conflict"},
      {{503, 503, 503}, 3, "graph artifact upload failed for f: HTTP 503 Service Unavailable"},
      {{429, 500, 404}, 3, "graph artifact upload failed for f: HTTP 404 Not Found"},
      {{503, 400}, 2, "graph artifact upload failed for f: HTTP 400 Bad Request"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      // on_put() picks its status by the size of this list, so without the clear the second case
      // would start at its second status.
      put_times_.clear();
    }
    on_put("f", c.statuses);
    auto m = upload(artifact("f", "x"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(put_times_.size(), c.attempts) << c.error;
  }
}

TEST_F(GraphArtifactUpload, AFileThatChangedSinceItWasVerifiedNeverCompletesAnUpload) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint64_t changed_at;  // the byte rewritten after the artifact was verified
    std::size_t puts;          // the PUTs that went before the change was seen
  };
  // A single request must find the change before sending anything. With two parts, part 0 has
  // already gone out when the whole-file digest can be known, even if the changed byte lies in it,
  // so the check has to fall before the last part: one PUT in both cases.
  const std::vector<Case> cases = {
      {"one request, a byte changed", 1000, 500, 0},
      {"one request of a whole part, its last byte changed", kPart, kPart - 1, 0},
      {"two parts, the last one changed", kPart + 1, kPart, 1},
      {"two parts, the first one changed", kPart + 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content = bytes_of(c.size);
    const GraphRunArtifact a = artifact("c", content);
    // Flipping the lowest bit always gives a different byte, and the length stays the same, so
    // only a digest can show the change. The record in `a` was made from the old bytes.
    char& changed = content[static_cast<std::size_t>(c.changed_at)];
    changed = static_cast<char>(changed ^ 1);
    node_test::write_text(dir_ / "run" / a.path, content);  // same size, other bytes
    on_put("c");
    const std::size_t before = puts().size();
    auto m = upload(a);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "graph artifact c changed after it was verified");
    const auto sent = puts();
    ASSERT_EQ(sent.size() - before, c.puts);
    if (c.puts == 1) {
      EXPECT_EQ(sent.back().header("X-Artifact-Part-Index"), "0") << "the last part never goes";
    }
  }
}

// 307 asks a client to repeat the same method and body at the new address, which here would send
// the part over plain HTTP. The status must instead end the upload, without a retry and without
// the second part.
TEST_F(GraphArtifactUpload, APartRedirectedToAPlainHostIsNotSentThere) {
  node_test::LoopbackHttpServer plain;
  plain.on("/jobs/j1/artifacts/big", [](const RecordedRequest&) { return ServerReply::text(200, "ok"); });
  server_.on("/jobs/j1/artifacts/big", [&](const RecordedRequest&) {
    return ServerReply::redirect(307, plain.url("/jobs/j1/artifacts/big"));
  });
  auto m = upload(artifact("big", bytes_of(kPart + 1)));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "graph artifact upload failed for big: HTTP 307 Temporary Redirect");
  ASSERT_EQ(puts().size(), 1u) << "the first part, answered with the redirect, and nothing after it";
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(GraphArtifactUpload, NoRedirectIsFollowedAndNoneReachesAPlainHost) {
  const GraphRunArtifact a = artifact("f", "artifact bytes");
  node_test::UploadRedirectKind kind;
  kind.tail = "/artifacts/f";
  kind.landed = ServerReply::text(200, "ok");
  kind.hosts = options(ca_);
  kind.follows = false;
  // The callback reports success as nullopt and failure as the error text, which is then compared
  // with what refused() builds for the status.
  kind.upload = [&](const std::string& base) -> std::optional<std::string> {
    auto m = upload(a, base);
    if (!m) return m.error().message();
    return std::nullopt;
  };
  kind.refused = [](unsigned status) {
    return "graph artifact upload failed for f: HTTP " + platform::http_status_text(status);
  };
  node_test::expect_upload_redirects(kind);

  // The second run keeps landed, hosts and follows and swaps the rest for the manifest upload,
  // whose error text has no "HTTP " before the status.
  kind.tail = "/run-manifest";
  kind.upload = [&](const std::string& base) -> std::optional<std::string> {
    auto sent = run_async(upload_run_manifest(*client_, base, nlohmann::json{{"k", "v"}}), std::chrono::seconds(60));
    if (!sent) return "did not finish";
    if (!*sent) return sent->error().message();
    return std::nullopt;
  };
  kind.refused = [](unsigned status) { return "graph run manifest upload failed: " + platform::http_status_text(status); };
  node_test::expect_upload_redirects(kind);
}

TEST_F(GraphArtifactUpload, TransportErrorsEndWithTheClientText) {
  std::uint16_t closed_port = 0;
  {
    // The server lives only in this block, so its port has been given up by the time the upload
    // tries to connect.
    node_test::LoopbackHttpServer gone;
    closed_port = gone.port();
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(closed_port) + "/jobs/j1";
  auto a = artifact("t", "x");
  auto r = run_async(upload_artifact_bytes(*client_, base, a, "x"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // What follows the prefix is the HTTP client's own wording, so only the prefix and the host are
  // checked.
  EXPECT_THAT(r->error().message(),
              ::testing::StartsWith("graph artifact upload failed for t: "));
  EXPECT_THAT(r->error().message(), ::testing::HasSubstr("127.0.0.1"));
}

// The name must stay one path segment, so its space becomes %20 and its slash %2F. The three
// slashes after the base are trimmed before the path is added.
TEST_F(GraphArtifactUpload, UrlsAndNames) {
  auto a = artifact("a b/c.png", "pixels");
  server_.on("/jobs/j1/artifacts/a%20b%2Fc.png", [](const RecordedRequest&) { return ServerReply::text(200, "ok"); });
  auto m = upload(a, base() + "///");
  ASSERT_TRUE(m) << m.error().message();
  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "/jobs/j1/artifact-uploads/" + a.sha256);
  EXPECT_EQ(all[1].target, "/jobs/j1/artifacts/a%20b%2Fc.png");

  // A plain http base is refused with an error before the upload can succeed; the text is the same
  // one that bundle downloads give.
  auto insecure = upload(a, "http://127.0.0.1:1/jobs");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message(), "graph bundle URL must use HTTPS");
}

TEST(ArtifactUploadHelpers, PartSizesAndEncoding) {
  EXPECT_EQ(artifact_part_sizes(0, 8), std::vector<std::uint64_t>{});
  EXPECT_EQ(artifact_part_sizes(8, 8), std::vector<std::uint64_t>{8});
  EXPECT_EQ(artifact_part_sizes(9, 8), (std::vector<std::uint64_t>{8, 1}));
  EXPECT_EQ(artifact_part_sizes(20ull << 20, kPart), (std::vector<std::uint64_t>{kPart, kPart, 4ull << 20}));
  EXPECT_EQ(encode_path_segment("a b/c.png"), "a%20b%2Fc.png");
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  // Encoding works byte by byte: the two UTF-8 bytes of one character become two escapes, with
  // upper-case hex digits.
  EXPECT_EQ(encode_path_segment("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment("%"), "%25");
  EXPECT_EQ(trim_trailing_slashes("https://r/j///"), "https://r/j");
}

// The decoder keeps both entries for index 0, hence a size of 2; choosing the later one is left to
// the upload, as HeldPartsAreSkippedAndAWrongOneResent shows. A negative size and a top-level
// array are refused.
TEST(ArtifactUploadHelpers, HeldPartsLaterEntryWins) {
  auto s = decode_artifact_upload_status(
      R"({"complete":false,"sha256":"s","size_bytes":3,"part_count":1,"parts":[{"index":0,"size_bytes":1,"sha256":"a"},{"index":0,"size_bytes":2,"sha256":"b"}]})");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->parts.size(), 2u);
  EXPECT_FALSE(decode_artifact_upload_status(R"({"complete":false,"sha256":"s","size_bytes":-1,"part_count":1,"parts":[]})"));
  EXPECT_FALSE(decode_artifact_upload_status(R"([])"));
}

}  // namespace
}  // namespace node_lib::graph
