// Large bodies through the node's HTTP client and through curl (and sha256sum), side by side in one
// run, each pair interleaved round by round: min/median/max of the node/peer time ratio, and peak
// memory (the node's growth, the peer pipeline's own peak).
//
// Usage: large_body_bench --file F --http URL --https URL --ca PEM --dir D [--rounds N]
//   F is the file nginx serves at both URLs (its size and digest are read from it), PEM the root that
//   signed nginx's certificate, D a directory (a RAM disk) for the downloaded copies. Uploads of F go
//   to a plain sink in this process.
// Without --file: large_body_bench [MiB]: a generated body from the tests' loopback server, http only.
#include "bench/measure.hpp"
#include "bench/upload_sink.hpp"
#include "platform/process/broken_pipes.hpp"
#include "platform/net/http_client.hpp"
#include "support/sha256.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "testing/async_test.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace node_lib::platform;

using bench::peer;
using bench::Run;

// One transfer of the node's client, timed, with this process's peak growth.
Run ours(const std::function<asio::awaitable<std::string>()>& transfer) {
  const std::uint64_t before = bench::status_kib("VmRSS");
  bench::reset_peak();
  const auto start = bench::Clock::now();
  auto done = node_test::run_async(transfer(), std::chrono::hours(1));
  Run r;
  r.seconds = bench::seconds_since(start);
  r.peak_mib = bench::peak_growth_mib(before);
  r.ok = done && done->empty();
  if (!r.ok) std::fprintf(stderr, "node client: %s\n", done ? done->c_str() : "did not finish");
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

HttpClient client_for(std::optional<std::string> root_pem) {
  HttpClientOptions options;
  options.timeout = std::chrono::hours(1);
  if (root_pem) options.roots = TlsRoots::from_pem(*root_pem);
  return HttpClient(std::move(options));
}

asio::awaitable<std::string> download(HttpClient client, std::string url, fs::path to, bool hash,
                                      std::string expected_digest) {
  HttpRequest get;
  get.url = std::move(url);
  auto response = co_await client.send(std::move(get));
  if (!response) co_return response.error().message();
  if (!response->is_success()) co_return response->status_text();
  if (!hash) {
    auto body = co_await response->read_to_file(to);
    co_return body.ok() ? "" : body.error.message();
  }
  auto hashed = co_await response->read_to_file_hashed(to);
  if (!hashed.body.ok()) co_return hashed.body.error.message();
  if (hashed.sha256_hex != expected_digest) co_return "digest mismatch: " + hashed.sha256_hex;
  co_return "";
}

asio::awaitable<std::string> upload(HttpClient client, std::string url, fs::path from) {
  HttpRequest post;
  post.method = "POST";
  post.url = std::move(url);
  post.body = HttpFileBody{std::move(from)};
  auto response = co_await client.send(std::move(post));
  if (!response) co_return response.error().message();
  auto reply = co_await response->read_text();
  if (!reply) co_return reply.error().message();
  co_return *reply == "ok" ? "" : "unexpected reply " + *reply;
}

struct Args {
  std::map<std::string, std::string> named;
  std::string get(const std::string& k, std::string fallback = "") const {
    auto it = named.find(k);
    return it == named.end() ? fallback : it->second;
  }
};

// One pair: the node's run and the peer's, in alternating order, `rounds` times.
void measure(bench::Pair& pair, int rounds, const std::function<Run()>& node, const std::function<Run()>& other,
             const std::function<void()>& between) {
  for (int r = 0; r < rounds; ++r) {
    Run a;
    Run b;
    if (r % 2 == 0) {
      a = node();
      between();
      b = other();
    } else {
      b = other();
      between();
      a = node();
    }
    between();
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "round %d of a pair failed\n", r);
      std::exit(1);
    }
    pair.add(a.seconds, b.seconds, a.peak_mib, b.peak_mib);
  }
}

int generated_only(std::uint64_t mib) {
  // The loopback test server generates the body; a quick look without nginx.
  const std::uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("large_body_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  node_test::LoopbackHttpServer server;
  server.on("/download", [size](const node_test::RecordedRequest&) {
    node_test::ServerReply r;
    r.generated_size = size;
    return r;
  });
  const HttpClient client = client_for(std::nullopt);
  bench::Pair pair("download, http (loopback test server)");
  measure(
      pair, 3, [&] { return ours([&] { return download(client, server.url("/download"), dir / "node.bin", false, ""); }); },
      [&] { return peer({"curl", "-sS", "-o", (dir / "curl.bin").string(), server.url("/download")}); },
      [&] {
        remove_quietly(dir / "node.bin");
        remove_quietly(dir / "curl.bin");
      });
  pair.print("node", "curl");
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines appear as each pair ends, also into a file
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) args.named[argv[i]] = argv[i + 1];
  if (args.get("--file").empty()) return generated_only(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024);

  const fs::path file = args.get("--file");
  const fs::path dir = args.get("--dir");
  const std::string http_url = args.get("--http");
  const std::string https_url = args.get("--https");
  const std::string ca_file = args.get("--ca");
  const int rounds = std::atoi(args.get("--rounds", "5").c_str());
  const std::uint64_t size = fs::file_size(file);
  auto digest = node_lib::sha256_file_hex(file);
  if (!digest) return 1;
  std::printf("body: %.0f MiB from %s, %d rounds per pair\n", static_cast<double>(size) / (1 << 20),
              file.c_str(), rounds);

  const HttpClient plain = client_for(std::nullopt);
  const HttpClient nginx_tls = client_for(read_file(ca_file));
  const node_test::TestCa sink_ca = node_test::make_test_ca("bench sink CA");
  const fs::path sink_ca_file = dir / "sink-ca.pem";
  std::ofstream(sink_ca_file) << sink_ca.root_pem;
  const HttpClient sink_tls = client_for(sink_ca.root_pem);
  bench::UploadSink sink;
  bench::UploadSink tls_sink(bench::SinkTls{sink_ca.server.cert_pem, sink_ca.server.key_pem});

  const fs::path node_out = dir / "node.bin";
  const fs::path curl_out = dir / "curl.bin";
  const fs::path curl_digest = dir / "curl.sha256";
  auto clean = [&] {
    remove_quietly(node_out);
    remove_quietly(curl_out);
  };
  auto curl_digest_ok = [&] { return read_file(curl_digest).rfind(*digest, 0) == 0; };

  std::vector<std::pair<bench::Pair, std::string>> report;
  for (const bool tls : {false, true}) {
    const std::string url = tls ? https_url : http_url;
    const HttpClient& client = tls ? nginx_tls : plain;
    std::vector<std::string> curl = {"curl", "-sS"};
    if (tls) curl.insert(curl.end(), {"--cacert", ca_file});

    bench::Pair down(tls ? "download into a file, https" : "download into a file, http");
    measure(
        down, rounds, [&] { return ours([&] { return download(client, url, node_out, false, ""); }); },
        [&] {
          auto a = curl;
          a.insert(a.end(), {"-o", curl_out.string(), url});
          return peer(a);
        },
        clean);
    report.emplace_back(std::move(down), "curl");

    bench::Pair verify(tls ? "download and verify SHA-256, https" : "download and verify SHA-256, http");
    std::string pipeline;
    for (const auto& a : curl) pipeline += a + " ";
    pipeline += "'" + url + "' | tee '" + curl_out.string() + "' | sha256sum > '" + curl_digest.string() + "'";
    measure(
        verify, rounds, [&] { return ours([&] { return download(client, url, node_out, true, *digest); }); },
        [&] {
          Run r = peer({"bash", "-c", "set -o pipefail; " + pipeline});
          r.ok = r.ok && curl_digest_ok();
          return r;
        },
        clean);
    report.emplace_back(std::move(verify), "curl|tee|sha256sum");

    bench::Pair up(tls ? "upload from a file, https" : "upload from a file, http");
    const std::string sink_url = tls ? tls_sink.url() : sink.url();
    const HttpClient& sink_client = tls ? sink_tls : plain;
    measure(
        up, rounds,
        [&] {
          Run r = ours([&] { return upload(sink_client, sink_url, file); });
          r.ok = r.ok && (tls ? tls_sink : sink).last_body_bytes() == size;
          return r;
        },
        [&] {
          // No "Expect: 100-continue": both sides send the body straight away.
          std::vector<std::string> a = {"curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Expect:"};
          if (tls) a.insert(a.end(), {"--cacert", sink_ca_file.string()});
          a.insert(a.end(), {"-T", file.string(), sink_url});
          Run r = peer(a);
          r.ok = r.ok && (tls ? tls_sink : sink).last_body_bytes() == size;
          return r;
        },
        [] {});
    report.emplace_back(std::move(up), "curl -T");
  }
  for (const auto& [pair, peer_name] : report) pair.print("node", peer_name.c_str());
  std::printf("node process peak resident: %.1f MiB\n", static_cast<double>(bench::status_kib("VmHWM")) / 1024.0);
  return 0;
}
