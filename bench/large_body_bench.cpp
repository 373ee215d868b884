// Large bodies both ways through the node's HTTP client and through curl, side by side in one run
// against the same loopback server: wall time, their ratio, and peak memory.
// Usage: large_body_bench [MiB per body, default 1024]
#include "platform/http_client.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace node_lib::platform;
using Clock = std::chrono::steady_clock;

std::uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;  // growth of this process, or the child's own peak
  bool ok = false;
};

// The node's client: one transfer, timed, with this process's peak growth.
template <typename F>
Run ours(F transfer) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_kib("VmRSS");
  const auto start = Clock::now();
  auto done = node_test::run_async(transfer(), std::chrono::hours(1));
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t peak = status_kib("VmHWM");
  r.peak_mib = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
  r.ok = done && done->empty();
  if (done && !done->empty()) std::fprintf(stderr, "node client: %s\n", done->c_str());
  return r;
}

// curl as a child: timed, with its own peak resident size.
Run curl(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("curl"));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void report(const char* what, double mib, const Run& node, const std::optional<Run>& other) {
  std::printf("%-9s node: %6.2f s %7.1f MiB/s peak +%.1f MiB", what, node.seconds, mib / node.seconds, node.peak_mib);
  if (other && other->ok) {
    std::printf(" | curl: %6.2f s peak %.1f MiB | time node/curl %.2f", other->seconds, other->peak_mib,
                node.seconds / other->seconds);
  } else {
    std::printf(" | curl: not run");
  }
  std::printf("%s\n", node.ok ? "" : "  (node transfer FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;
  node_test::TempDir dir;
  node_test::LoopbackHttpServer server;
  server.on("/upload", [](const node_test::RecordedRequest&) { return node_test::ServerReply::text(200, "ok"); });
  server.on("/download", [size](const node_test::RecordedRequest&) {
    node_test::ServerReply r;
    r.generated_size = size;
    return r;
  });

  const auto upload = dir / "upload.bin";
  {
    const int fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> piece(1 << 20);
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
      node_test::fill_pattern(at, piece);
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) return 1;
    }
    ::close(fd);
  }
  const bool have_curl = std::system("curl --version >/dev/null 2>&1") == 0;

  HttpClientOptions options;
  options.timeout = std::chrono::hours(1);
  const HttpClient client(options);
  const Run down = ours([&]() -> asio::awaitable<std::string> {
    HttpRequest get;
    get.url = server.url("/download");
    auto response = co_await client.send(std::move(get));
    if (!response) co_return response.error().message();
    auto body = co_await response->read_to_file(dir / "download.bin");
    co_return body.ok() ? "" : body.error.message();
  });
  std::optional<Run> curl_down;
  if (have_curl) curl_down = curl({"-sS", "-o", (dir / "curl.bin").string(), server.url("/download")});
  report("download", static_cast<double>(mib), down, curl_down);

  const Run up = ours([&]() -> asio::awaitable<std::string> {
    HttpRequest post;
    post.method = "POST";
    post.url = server.url("/upload");
    post.body = HttpFileBody{upload};
    auto response = co_await client.send(std::move(post));
    if (!response) co_return response.error().message();
    auto reply = co_await response->read_text();
    co_return reply ? "" : reply.error().message();
  });
  std::optional<Run> curl_up;
  if (have_curl) {
    // No "Expect: 100-continue": the server would not answer it and curl would wait a second.
    curl_up = curl({"-sS", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-T", upload.string(),
                    server.url("/upload")});
  }
  report("upload", static_cast<double>(mib), up, curl_up);
  return down.ok && up.ok ? 0 : 1;
}
