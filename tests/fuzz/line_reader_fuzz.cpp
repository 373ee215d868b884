// The child output line reader: output split across reads at any place, lines against the cap.
// Input: the cap (first byte), then pieces, each a length byte and that many bytes, written one
// read apart into a real pipe. Every line read must be the one the whole output holds.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_run.hpp"
#include "platform/process/child_process.hpp"

namespace {

using namespace node_lib;
namespace asio = boost::asio;

struct Line {
  bool error = false;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

// What read_line must give for `output` under `cap`: every line, the last one also without a line
// feed, up to the first line longer than the cap, which is an error.
std::vector<Line> expected(std::string_view output, std::size_t cap) {
  std::vector<Line> lines;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    if (line.size() > cap) {
      lines.push_back({true, ""});
      return lines;
    }
    lines.push_back({false, std::string(line)});
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return lines;
}

asio::awaitable<void> write_pieces(asio::posix::stream_descriptor& out, std::vector<std::string> pieces) {
  for (const std::string& piece : pieces) {
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Let the reader take what is there before the next piece comes.
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  out.close();
}

asio::awaitable<std::vector<Line>> read_lines(int fd, std::size_t cap) {
  auto reader = platform::detail::make_reader(co_await asio::this_coro::executor, fd);
  std::vector<Line> lines;
  for (;;) {
    auto line = co_await reader.read_line(cap);
    if (!line) {
      if (line.error().message() != "line longer than " + std::to_string(cap) + " bytes") __builtin_trap();
      lines.push_back({true, ""});
      co_return lines;
    }
    if (!*line) co_return lines;
    lines.push_back({false, std::move(**line)});
  }
}

asio::awaitable<std::vector<Line>> run(std::vector<std::string> pieces, std::size_t cap) {
  using namespace asio::experimental::awaitable_operators;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) __builtin_trap();
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, fds[1]);
  auto writing = write_pieces(out, std::move(pieces));
  auto reading = read_lines(fds[0], cap);
  // The reader may stop at an overlong line before the writer is done; the writer then ends too.
  std::vector<Line> lines = co_await (std::move(writing) && std::move(reading));
  co_return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A reader that stops at an overlong line closes the pipe under the writer.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  if (size == 0) return 0;
  const std::size_t cap = 1 + data[0] % 64;
  std::vector<std::string> pieces;
  std::string output;
  for (std::size_t at = 1; at < size;) {
    const std::size_t len = std::min<std::size_t>(1 + data[at] % 48, size - at - 1);
    ++at;
    pieces.emplace_back(reinterpret_cast<const char*>(data + at), len);
    output += pieces.back();
    at += len;
  }
  const std::vector<Line> got = node_fuzz::run_bounded(run(pieces, cap));
  if (got != expected(output, cap)) __builtin_trap();
  return 0;
}
