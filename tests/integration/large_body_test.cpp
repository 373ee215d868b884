// 200 MiB each way through the HTTP client: memory stays flat because bodies are streamed.
#include "platform/http_client.hpp"

#include "fakes/loopback_servers.hpp"
#include "support/async_test.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node_test::LoopbackHttpServer;
using node_test::RecordedRequest;
using node_test::ServerReply;

// Sends one file up and pulls one generated body down through a single client against a loopback
// server, then compares the peak resident set with the resident set measured just before. The
// server's handlers run in this process, so the growth includes both ends of each transfer. The
// order matters: reset the peak, take the baseline, run the transfers, and read the peak again
// before the checks allocate memory of their own.
constexpr std::uint64_t kBodySize = 200ull << 20;
// Far below the body: the streamed path holds a few buffers of a few hundred KiB.
constexpr std::uint64_t kAllowedGrowth = 48ull << 20;

// Peak resident set of this process in bytes, after an optional reset of the peak.
std::uint64_t peak_rss(bool reset) {
  if (reset) {
    // Writing 5 here makes the kernel lower VmHWM to the current resident set; otherwise an
    // earlier, higher peak would be charged to the transfers. The temporary stream closes at the
    // semicolon, so the reset is done before the status file is opened.
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:   51200 kB", substr(6) drops the label, stoull skips the blanks and stops at the
    // unit, and 51200 * 1024 gives 52428800 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::uint64_t current_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class LargeBody : public node_test::TempDirTest {};

TEST_F(LargeBody, UploadFromAFileAndDownloadIntoAFileStayFlat) {
  LoopbackHttpServer server;
  server.on("/upload", [](const RecordedRequest&) { return ServerReply::text(200, R"({"media_url":"m"})"); });
  server.on("/download", [](const RecordedRequest&) {
    ServerReply r;
    r.generated_size = kBodySize;
    return r;
  });

  // A sparse file: written in no time, read back as zeros.
  const auto upload = dir_ / "upload.bin";
  {
    int fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBodySize)), 0);
    ::close(fd);
  }
  const auto download = dir_ / "download.bin";

  peak_rss(true);
  const std::uint64_t before = current_rss();
  // Returns an empty string on success and otherwise the step that failed. The ASSERT macros
  // contain a plain return, which a coroutine can't have, so the checks wait until it has
  // finished.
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
    get.url = server.url("/download");
    auto got = co_await client.send(std::move(get));
    if (!got) co_return "download: " + got.error().message();
    auto body = co_await got->read_to_file(download, kBodySize);
    if (!body.ok()) co_return "download body: " + body.error.message();
    co_return "";
  };
  auto outcome = node_test::run_async(task(), 170s);
  const std::uint64_t peak = peak_rss(false);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(*outcome, "");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body_size, kBodySize);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(kBodySize));
  EXPECT_EQ(std::filesystem::file_size(download), kBodySize);
  // Spot checks of the downloaded bytes.
  int fd = ::open(download.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The first byte, two positions inside (12345 and 104857607) and the last byte, 209715199, so a
  // shifted or cut-off body shows up without reading it all.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{12345}, kBodySize / 2 + 7, kBodySize - 1}) {
    char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
    EXPECT_EQ(c, node_test::pattern_byte(offset)) << offset;
  }
  ::close(fd);

  // Both values are unsigned, so a peak below the baseline would wrap to a huge number; it counts
  // as no growth instead.
  const std::uint64_t growth = peak > before ? peak - before : 0;
  RecordProperty("peak_rss_growth_bytes", std::to_string(growth));
  std::printf("peak RSS growth over 2 x 200 MiB: %.1f MiB\n", static_cast<double>(growth) / (1 << 20));
  EXPECT_LT(growth, kAllowedGrowth);
}

}  // namespace
}  // namespace node_lib::platform
