// Large bodies each way through the HTTP client: memory stays flat because bodies are streamed.
// Under the sanitizers the bodies are smaller, so the test holds on two loaded cores; the limit on
// growth stays well below one body, so a body held whole would still fail it. The large
// measurement, side by side with curl, is bench/large_body_bench.
#include "platform/net/http_client.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "testing/async_test.hpp"
#include "testing/own_process.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

// AddressSanitizer keeps freed memory in a quarantine (256 MiB by default) that would show up as
// resident memory here; a small one keeps the measurement about the client. It applies to this
// binary only.
#if defined(__SANITIZE_ADDRESS__)
#define NODE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NODE_TEST_ASAN 1
#endif
#endif
#ifdef NODE_TEST_ASAN
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#define NODE_TEST_SANITIZED 1
#endif

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node_test::LoopbackHttpServer;
using node_test::RecordedRequest;
using node_test::ServerReply;

#ifdef NODE_TEST_SANITIZED
// Measured growth after the warm-up transfer: about 11 MiB here under the sanitizers (their own
// bookkeeping), 1 MiB without them at 200 MiB; a body held whole would add at least 64 MiB.
constexpr std::uint64_t kBodySize = 64ull << 20;
constexpr std::uint64_t kAllowedGrowth = 40ull << 20;
#else
constexpr std::uint64_t kBodySize = 200ull << 20;
// Far below the body: the streamed path holds a few buffers of a few hundred KiB.
constexpr std::uint64_t kAllowedGrowth = 48ull << 20;
#endif

// The warm-up transfer's size each way.
constexpr std::uint64_t kWarmSize = 4ull << 20;

class LargeBody : public node_test::TempDirTest {};

// Writes the server's pattern to `path`, so the server can check every byte it receives.
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> piece(1 << 20);
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    node_test::fill_pattern(at, std::span(piece.data(), len));
    ASSERT_EQ(::write(fd, piece.data(), len), static_cast<ssize_t>(len));
  }
  ::close(fd);
}

// One upload from `upload` to /upload and one download of `route` into `download`; "" when both
// went through.
std::string transfer(LoopbackHttpServer& server, const std::filesystem::path& upload, const std::string& route,
                     const std::filesystem::path& download, std::uint64_t size) {
  auto task = [&]() -> asio::awaitable<std::string> {
    HttpClientOptions options;
    options.timeout = 120s;
    HttpClient client(options);
    HttpRequest put;
    put.method = "POST";
    put.url = server.url("/upload");
    put.headers.push_back({"Content-Type", "application/octet-stream"});
    put.body = HttpFileBody{upload};
    auto sent = co_await client.send(std::move(put));
    if (!sent) co_return "upload: " + sent.error().message();
    auto reply = co_await sent->read_text();
    if (!reply || *reply != R"({"media_url":"m"})") co_return "upload reply";

    HttpRequest get;
    get.url = server.url(route);
    auto got = co_await client.send(std::move(get));
    if (!got) co_return "download: " + got.error().message();
    auto body = co_await got->read_to_file(download, size);
    if (!body.ok()) co_return "download body: " + body.error.message();
    co_return "";
  };
  auto outcome = node_test::run_async(task(), 170s);
  if (!outcome) return "did not end in time";
  return *outcome;
}

TEST_F(LargeBody, UploadFromAFileAndDownloadIntoAFileStayFlat) {
  LoopbackHttpServer server;
  server.on("/upload", [](const RecordedRequest&) { return ServerReply::text(200, R"({"media_url":"m"})"); });
  server.on("/download", [](const RecordedRequest&) {
    ServerReply r;
    r.generated_size = kBodySize;
    return r;
  });
  server.on("/warm", [](const RecordedRequest&) {
    ServerReply r;
    r.generated_size = kWarmSize;
    return r;
  });

  const auto upload = dir_ / "upload.bin";
  const auto download = dir_ / "download.bin";
  // A small transfer first, so what any first transfer brings into memory (the code it runs, the
  // file threads' stacks, the allocator's first pieces of each size) is not counted as the body's.
  write_pattern_file(dir_ / "warm.bin", kWarmSize);
  ASSERT_EQ(transfer(server, dir_ / "warm.bin", "/warm", dir_ / "warm-down.bin", kWarmSize), "");
  write_pattern_file(upload, kBodySize);

  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM) to the current size
  const std::uint64_t before = node_test::status_bytes("VmRSS");
  const std::string outcome = transfer(server, upload, "/download", download, kBodySize);
  const std::uint64_t peak = node_test::status_bytes("VmHWM");
  ASSERT_EQ(outcome, "");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].body_size, kBodySize);
  EXPECT_TRUE(seen[2].body_matches_pattern);
  EXPECT_EQ(seen[2].header("Content-Length"), std::to_string(kBodySize));
  EXPECT_EQ(std::filesystem::file_size(download), kBodySize);
  // Every downloaded byte is the one the server sent.
  int fd = ::open(download.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> piece(1 << 20);
  bool intact = true;
  for (std::uint64_t at = 0; at < kBodySize && intact; at += piece.size()) {
    ASSERT_EQ(::read(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    intact = node_test::matches_pattern(at, std::string_view(piece.data(), piece.size()));
  }
  ::close(fd);
  EXPECT_TRUE(intact);

  const std::uint64_t growth = peak > before ? peak - before : 0;
  RecordProperty("peak_rss_growth_bytes", std::to_string(growth));
  std::printf("peak RSS growth over 2 x %llu MiB: %.1f MiB\n", static_cast<unsigned long long>(kBodySize >> 20),
              static_cast<double>(growth) / (1 << 20));
  EXPECT_LT(growth, kAllowedGrowth);
}

}  // namespace
}  // namespace node_lib::platform
