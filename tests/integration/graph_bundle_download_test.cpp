// Bundle files fetched from a loopback HTTPS server into a bundle directory and the asset cache.
#include "graph/bundle.hpp"
#include "graph/bundle_download.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace node_lib::graph {
namespace {

namespace fs = std::filesystem;
using node_test::RecordedRequest;
using node_test::ServerReply;
using node_test::run_async;
using protocol::GraphBundleFile;

// Names in `dir` other than the given ones (download temporaries left behind, say).
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code given, a directory that cannot be opened yields an empty list instead of
  // an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to make exact comparisons possible.
  std::sort(out.begin(), out.end());
  return out;
}

// Two paths on one filesystem with the same inode number are one file, which is how the tests tell
// a hard link from a copy with equal bytes.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// serve() registers a body and returns its matching declaration; fetch() downloads one such file
// and bundle() a whole set. The tests then look at the disk, the returned byte count and the
// server's request log.
class GraphBundleDownload : public ::testing::Test {
 protected:
  GraphBundleDownload() : ca_(node_test::make_test_ca()), server_(options(ca_)) {
    client_.emplace(*relay_client(platform::TlsRoots::from_pem(ca_.root_pem)));
    // The bundle directory must exist before a download; the cache directory is left out on
    // purpose, since download_bundle() has to make it.
    fs::create_directories(bundle_);
  }

  static node_test::ServerOptions options(const node_test::TestCa& ca) {
    node_test::ServerOptions o;
    o.tls = ca.server;
    return o;
  }

  // Serves `body` at /<name> and declares it truthfully.
  GraphBundleFile serve(const std::string& path, const std::string& body, const std::string& name = {}) {
    // The route can differ from the bundle path, so an asset with a long digest path can be served
    // at "/asset" and counted there.
    const std::string route = "/" + (name.empty() ? path : name);
    server_.on(route, [body](const RecordedRequest&) { return ServerReply::text(200, body, "application/json"); });
    return GraphBundleFile{path, server_.url(route), sha256_hex(body), body.size()};
  }

  // The four documents a bundle needs, in the order the tests index them: job, graph, inputs,
  // assets. Their bodies are 14, 2, 2 and 13 bytes, and the cache test adds up those numbers.
  std::vector<GraphBundleFile> documents() {
    return {serve("job.json", R"({"job_id":"j"})"), serve("graph.json", "{}"), serve("inputs.json", "[]"),
            serve("assets.json", R"({"groups":[]})")};
  }

  Result<std::uint64_t> fetch(GraphBundleFile file, fs::path destination) {
    auto r = run_async(download_verified_file(*client_, std::move(file), std::move(destination)));
    if (!r) return make_error("did not finish");
    return std::move(*r);
  }

  // The cache lies beside the work root here, not inside it; CacheInsideTheWorkRootIsMadePrivate
  // covers the other layout.
  Result<std::uint64_t> bundle(std::vector<GraphBundleFile> files) {
    auto r = run_async(download_bundle(*client_, std::move(files), bundle_, cache_, dir_.path() / "work"));
    if (!r) return make_error("did not finish");
    return std::move(*r);
  }

  // Counts over the server's whole life, so a repeated download shows up as a higher number.
  std::size_t gets(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  node_test::TestCa ca_;
  node_test::LoopbackHttpServer server_;
  std::optional<platform::HttpClient> client_;
  node_test::TempDir dir_;
  // bundle_ and cache_ are initialised from dir_, so they must stay declared after it.
  fs::path bundle_ = dir_.path() / "job" / "bundle";
  fs::path cache_ = dir_.path() / "cache" / "assets" / "sha256";
};

TEST_F(GraphBundleDownload, VerifiedFileReplacesDestinationAndLeavesNothingElse) {
  const std::string body = "{\"graph\":true}";
  auto file = serve("graph.json", body);
  const fs::path dest = dir_.path() / "deep" / "graph.json";
  fs::create_directories(dest.parent_path());
  node_test::write_text(dest, "old contents");
  auto got = fetch(file, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body.size());
  EXPECT_EQ(node_test::read_text(dest), body);
  // The destination is the only name left, so the temporary file was moved or removed.
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"graph.json"});
  // Mode 0600: only the owner may read or write the file.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // GET with no extra headers.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(GraphBundleDownload, WrongBodiesFailWithoutTemporaryFiles) {
  struct Case {
    const char* what;
    ServerReply reply;
    std::uint64_t declared;
    std::string error;
  };
  // The declared digest belongs to 4096 'x' bytes, so a generated body of the same length passes
  // the size check and must fail on the digest.
  const std::string expected(4096, 'x');
  ServerReply shorter;
  shorter.generated_size = 4095;
  ServerReply longer;  // far past the declaration: cut off at once
  longer.generated_size = 64ull << 20;
  ServerReply same_size_other_bytes;
  same_size_other_bytes.generated_size = 4096;
  ServerReply redirect = ServerReply::redirect(302, "https://127.0.0.1:1/elsewhere");
  ServerReply missing = ServerReply::text(404, "gone");
  const std::vector<Case> cases = {
      {"short", shorter, 4096, "graph bundle verification failed for job.json"},
      {"long", longer, 4096, "graph bundle verification failed for job.json"},
      {"digest", same_size_other_bytes, 4096, "graph bundle verification failed for job.json"},
      {"redirect", redirect, 4096, "graph bundle download failed for job.json: 302 Found"},
      {"missing", missing, 4096, "graph bundle download failed for job.json: 404 Not Found"},
  };
  for (const auto& c : cases) {
    // Each case has its own directory, so a temporary file left by one cannot show up in another.
    const fs::path dir = dir_.path() / c.what;
    fs::create_directories(dir);
    // An older file is in place first: a failed download must leave it as it was and not truncate
    // or remove it.
    node_test::write_text(dir / "job.json", "previous");
    const std::string route = std::string("/") + c.what;
    server_.on(route, [reply = c.reply](const RecordedRequest&) { return reply; });
    auto got = fetch(GraphBundleFile{"job.json", server_.url(route), sha256_hex(expected), c.declared}, dir / "job.json");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.error) << c.what;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"job.json"}) << c.what;
    EXPECT_EQ(node_test::read_text(dir / "job.json"), "previous") << c.what;
  }
}

// "job.json" becomes "job.download-<pid>-<number>". A digest has no extension to replace, so the
// suffix is simply added to it.
TEST_F(GraphBundleDownload, TemporaryNameReplacesTheExtension) {
  const auto doc = download_temporary_path("/b/job.json").filename().string();
  EXPECT_THAT(doc, ::testing::MatchesRegex("job\\.download-[0-9]+-[0-9]+"));
  EXPECT_THAT(doc, ::testing::HasSubstr("download-" + std::to_string(::getpid()) + "-"));
  const std::string digest(64, 'e');
  EXPECT_THAT(download_temporary_path("/c/" + digest).filename().string(),
              ::testing::MatchesRegex(digest + "\\.download-[0-9]+-[0-9]+"));
}

TEST_F(GraphBundleDownload, AssetsComeFromTheCacheByHardLink) {
  const std::string asset_body(300'000, 'q');
  const std::string digest = sha256_hex(asset_body);
  auto files = documents();
  files.push_back(serve("assets/sha256/" + digest, asset_body, "asset"));
  // The lengths of the four bodies from documents(), 31 bytes in all; a changed body there needs a
  // new number here.
  const std::uint64_t documents_bytes = 14 + 2 + 2 + 13;

  auto first = bundle(files);
  ASSERT_TRUE(first) << first.error().message();
  // The result counts bytes transferred: 31 + 300000 on the first run, but only 31 on the second,
  // when the asset comes from the cache.
  EXPECT_EQ(*first, documents_bytes + asset_body.size());
  const fs::path cached = cache_ / digest;
  const fs::path linked = bundle_ / "assets" / "sha256" / digest;
  EXPECT_EQ(node_test::read_text(linked), asset_body);
  EXPECT_EQ(inode(cached), inode(linked));
  EXPECT_EQ(names_in(cache_), std::vector<std::string>{digest});
  EXPECT_EQ(gets("/asset"), 1u);

  // A second job: the intact cached asset costs no transfer and shares the cached inode.
  fs::remove_all(bundle_);
  fs::create_directories(bundle_);
  auto second = bundle(files);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, documents_bytes);
  EXPECT_EQ(gets("/asset"), 1u);
  EXPECT_EQ(inode(cached), inode(bundle_ / "assets" / "sha256" / digest));

  // A cached file changed on disk is found out, fetched again and counted.
  fs::remove_all(bundle_);
  fs::create_directories(bundle_);
  // The size is unchanged, so only hashing the cached file can reveal the damage. The bundle's
  // link was removed above, so this write touches the cached name alone.
  node_test::write_text(cached, std::string(asset_body.size(), 'z'));
  auto third = bundle(files);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, documents_bytes + asset_body.size());
  EXPECT_EQ(gets("/asset"), 2u);
  EXPECT_EQ(node_test::read_text(cached), asset_body);
  EXPECT_EQ(node_test::read_text(bundle_ / "assets" / "sha256" / digest), asset_body);
  EXPECT_EQ(names_in(cache_), std::vector<std::string>{digest});
}

// The name already present makes the hard link fail, and the copy must then overwrite it.
// Different inodes show that it was a copy. With no source, neither way works and the result is
// false.
TEST_F(GraphBundleDownload, LinkOrCopyFallsBackToACopy) {
  const fs::path cached = dir_.path() / "cached";
  const fs::path dest = dir_.path() / "dest";
  node_test::write_text(cached, "cached bytes");
  node_test::write_text(dest, "in the way");  // linking fails on an existing name
  auto done = run_async(link_or_copy(cached, dest));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(node_test::read_text(dest), "cached bytes");
  EXPECT_NE(inode(cached), inode(dest));

  auto missing = run_async(link_or_copy(dir_.path() / "nothing", dir_.path() / "other"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(GraphBundleDownload, BundleChecksBeforeEachTransfer) {
  const std::string digest(64, 'd');
  struct Case {
    const char* what;
    std::vector<GraphBundleFile> files;
    std::string error;
    std::size_t transfers;  // GETs the failing fetch sent
  };
  auto docs = documents();
  auto plain = docs[0];
  // substr(5) drops "https" and keeps the rest from "://" on, so only the scheme changes.
  plain.url = "http" + plain.url.substr(5);
  auto upper = docs[0];
  upper.url = "HTTPS" + upper.url.substr(5);
  // Files are handled in order and each is checked just before its own transfer, so those ahead of
  // a bad entry have already been fetched: the duplicate in third place fails after two GETs. A
  // missing document can only be known at the end, hence three GETs for three documents. The
  // scheme comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"empty", {}, "graph bundle is missing job.json", 0},
      {"three documents", {docs[0], docs[1], docs[2]}, "graph bundle is missing assets.json", 3},
      {"duplicate", {docs[0], docs[1], docs[0]}, "duplicate graph bundle path: job.json", 2},
      {"plain http", {plain}, "graph bundle URL must use HTTPS", 0},
      {"upper-case scheme", {upper}, "graph bundle URL must use HTTPS", 0},
      {"bad path", {docs[1], GraphBundleFile{"./job.json", docs[0].url, docs[0].sha256, 1}},
       "invalid graph bundle path: ./job.json", 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = server_.requests().size();
    auto r = bundle(c.files);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(server_.requests().size() - before, c.transfers) << c.what;
  }
  // The cache directory is made even for a bundle without assets.
  EXPECT_TRUE(fs::is_directory(cache_));
}

TEST_F(GraphBundleDownload, CacheInsideTheWorkRootIsMadePrivate) {
  const fs::path work = dir_.path() / "work";
  const fs::path cache = work / "graph-assets-v1" / "sha256";
  auto r = run_async(download_bundle(*client_, documents(), bundle_, cache, work));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  // Mode 0700 on the work root keeps other users out of the cache below it.
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(cache));

  // A work root planted as a link is refused.
  const fs::path planted = dir_.path() / "planted";
  // The link points to a real directory, so following it would work; the refusal must come from
  // its being a link.
  fs::create_directory_symlink(dir_.path() / "job", planted);
  auto refused = run_async(download_bundle(*client_, documents(), bundle_, planted / "c", planted));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

}  // namespace
}  // namespace node_lib::graph
