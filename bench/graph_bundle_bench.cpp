// A graph bundle file fetched and verified by the node against `curl -s URL | sha256sum` from the same
// loopback HTTPS server in one run, then the same file served again from the asset cache.
// Usage: graph_bundle_bench [MiB, default 1024]
#include "platform/host/run_host.hpp"
#include "graph/bundle.hpp"
#include "graph/bundle_download.hpp"
#include "graph/file_identity.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/process/broken_pipes.hpp"
#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace node_lib;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Hashes the pattern in pieces of 1 MiB, so even a large file is never in memory whole. The last
// piece is cut to what remains: a size of 2.5 MiB gives two full pieces and one of 512 KiB. The
// downloads verify only if the server's generated body is this same pattern.
std::string pattern_digest(std::uint64_t size) {
  Sha256 hash;
  std::vector<char> piece(1 << 20);
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    const std::size_t len = std::min<std::uint64_t>(piece.size(), size - at);
    node_test::fill_pattern(at, std::span(piece.data(), len));
    hash.update(std::string_view(piece.data(), len));
  }
  return hash.finish_hex();
}

// `curl -s URL | sha256sum` through sh, timed; true when the printed digest is the expected one.
bool curl_sha256sum(const std::string& url, const fs::path& ca, const std::string& digest, double& secs) {
  const std::string command = "curl -s --cacert '" + ca.string() + "' '" + url + "' | sha256sum";
  const auto start = Clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return false;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  // Waits for the shell to end, so the time covers the whole pipeline, process start included.
  const int status = ::pclose(out);
  secs = seconds_since(start);
  // A pipeline's status is that of its last command, here sha256sum, so a failed curl shows up
  // only as a different digest. The digest is compared as a prefix because sha256sum prints a file
  // name after it.
  return read && status == 0 && std::string(line).rfind(digest, 0) == 0;
}

// Two paths on one file system with the same inode number are the same file, which is how a link
// is told from a copy below.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  // Its runs start through the run host built with it, as the program's do.
  node_lib::platform::run_host::use_program(NODE_RUN_HOST);
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // MiB to bytes: the default 1024 becomes 1073741824.
  const std::uint64_t size = mib << 20;
  const auto ca = node_test::make_test_ca();
  node_test::ServerOptions options;
  options.tls = ca.server;
  node_test::LoopbackHttpServer server(options);
  server.on("/file", [size](const node_test::RecordedRequest&) {
    node_test::ServerReply r;
    r.generated_size = size;
    return r;
  });
  node_test::TempDir dir;
  const fs::path ca_file = dir / "ca.pem";
  // The temporary stream closes at the end of this statement, so the certificate is on disk before
  // curl reads it.
  std::ofstream(ca_file) << ca.root_pem;
  std::printf("graph bundle file of %llu MiB over loopback HTTPS\n", static_cast<unsigned long long>(mib));
  // Worked out before any timed run, so its cost is in none of the figures.
  const std::string digest = pattern_digest(size);
  auto client = *graph::relay_client(platform::TlsRoots::from_pem(ca.root_pem));
  const protocol::GraphBundleFile file{"assets/sha256/" + digest, server.url("/file"), digest, size};

  // Both tools must run; otherwise the curl rounds are skipped and the summary says so.
  const bool have_curl = std::system("curl --version >/dev/null 2>&1") == 0 &&
                         std::system("sha256sum --version >/dev/null 2>&1") == 0;
  // The HTTP client alone: the body read and dropped, no hashing and no disk, to tell the client's receive
  // path from the work the download adds.
  const auto receive_only = [&]() -> boost::asio::awaitable<bool> {
    platform::HttpRequest get;
    get.url = server.url("/file");
    auto response = co_await client.send(std::move(get));
    if (!response) co_return false;
    for (;;) {
      auto piece = co_await response->read_some();
      if (!piece) co_return false;
      // An empty piece marks the end of the body.
      if (piece->empty()) co_return true;
    }
  };
  std::vector<double> node_runs, curl_runs, receive_runs;
  bool ok = true;
  // Each round runs the contenders one after another, so a slow spell of the machine is less
  // likely to fall on just one of them.
  for (int round = 0; round < 3; ++round) {
    const fs::path dest = dir / ("fetch-" + std::to_string(round));
    const auto start = Clock::now();
    auto got = node_test::run_async(graph::download_verified_file(client, file, dest), std::chrono::hours(1));
    node_runs.push_back(seconds_since(start));
    // The outer value is missing on a timeout, the inner one holds the download's error. Either
    // makes the exit status 1, though the remaining rounds still run.
    if (!got || !*got) {
      std::fprintf(stderr, "node download failed: %s\n", got ? got->error().message().c_str() : "timed out");
      ok = false;
    }
    // Frees the space before the next round; at the default size three kept copies would take 3
    // GiB.
    fs::remove(dest);
    const auto receive_start = Clock::now();
    auto received = node_test::run_async(receive_only(), std::chrono::hours(1));
    // A failed receive is left out of the figures and does not change the exit status.
    if (received && *received) receive_runs.push_back(seconds_since(receive_start));
    double secs = 0;
    if (have_curl) {
      if (curl_sha256sum(server.url("/file"), ca_file, digest, secs)) {
        curl_runs.push_back(secs);
      } else {
        std::fprintf(stderr, "curl | sha256sum failed or printed another digest\n");
      }
    }
  }
  // Needs a non-empty vector, since it dereferences the minimum. The node's times are recorded
  // even for failed rounds, so there are three of them; the other two vectors are checked before
  // use.
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double node_best = best(node_runs);
  std::printf("download+verify  node: %6.2f s  %7.1f MiB/s (best of %zu)\n", node_best,
              static_cast<double>(mib) / node_best, node_runs.size());
  if (!receive_runs.empty()) {
    std::printf("node client receive only  %6.2f s  %7.1f MiB/s (best of %zu; no hash, no disk)\n", best(receive_runs),
                static_cast<double>(mib) / best(receive_runs), receive_runs.size());
  }
  if (!curl_runs.empty()) {
    const double curl_best = best(curl_runs);
    std::printf("curl | sha256sum       %6.2f s  %7.1f MiB/s (best of %zu)\n", curl_best,
                static_cast<double>(mib) / curl_best, curl_runs.size());
    // Both sides move the same number of bytes, so the speed ratio is the inverse ratio of the
    // times: 2.0 s for curl and 2.5 s for the node give 0.80, below the wanted 0.90.
    std::printf("node speed / curl|sha256sum speed: %.2f (want >= 0.90)\n", curl_best / node_best);
  } else {
    std::printf("curl | sha256sum: not run (curl or sha256sum missing)\n");
  }

  // The cache: one miss fills it, then a hit serves the same asset into a fresh bundle directory.
  const fs::path cache = dir / "cache";
  // The cached file is named by its digest, the value the identity check must find again.
  const fs::path cached = cache / digest;
  fs::create_directories(cache);
  auto miss = node_test::run_async(graph::download_verified_file(client, file, cached), std::chrono::hours(1));
  ok = ok && miss && *miss;
  const fs::path dest = dir / "bundle" / "assets" / "sha256" / digest;
  // Made before the clock starts, so the link time does not include creating directories.
  fs::create_directories(dest.parent_path());
  auto start = Clock::now();
  auto identity = node_test::run_async(graph::file_identity(cached), std::chrono::hours(1));
  const double identity_secs = seconds_since(start);
  // A hit needs the check to finish in time, without error, and to find both the expected digest
  // and size.
  const bool hit = identity && *identity && (*identity)->sha256 == digest && (*identity)->size_bytes == size;
  start = Clock::now();
  auto linked = node_test::run_async(graph::link_or_copy(cached, dest), std::chrono::minutes(10));
  const double link_secs = seconds_since(start);
  const bool shared = linked && *linked && inode(cached) == inode(dest);
  std::printf("cache hit: identity check (full read + SHA-256) %.1f ms, link %.2f ms, %s\n", identity_secs * 1000,
              link_secs * 1000, shared ? "same inode (no copy)" : "COPIED or failed");
  std::printf("cache hit total: %.1f ms\n", (identity_secs + link_secs) * 1000);
  // Passing requires every download to verify, the cached file to match and the link to share its
  // inode, so a fallback to copying fails. The speed ratio and a missing curl do not affect the
  // status.
  return ok && hit && shared ? 0 : 1;
}
