// Resident memory of the node's WebSocket client reading one large relay message: a "job" frame of 20
// and of 60 MiB (most of it its input image) is read whole, and one of 80 MiB, over the 64 MiB limit,
// is refused. Each message is read by a fresh process of its own, so the figures are that client's
// alone: the server runs in another process, and no allocator state is carried from one message to the
// next. Each message goes out in 16 MiB frames (the largest the relay sends) and in 64 KiB frames
// (the growth path of a message of many small frames); the oversized one also in a single frame
// whose header announces the whole size at once. A 4 MiB message also goes out in one frame and in
// 1-byte frames, to show what a fragment costs: the read's CPU time of the two side by side.
//
// Per message: RSS before, the peak's growth above it (VmHWM) and its ratio to the message size, the
// growth while the message read is held, and after it is released; the read's wall and CPU time.
//
// Usage: relay_message_bench
#include "bench/measure.hpp"
#include "platform/process/broken_pipes.hpp"
#include "platform/net/websocket.hpp"

#include "fakes/raw_server.hpp"
#include "testing/async_test.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace node_lib::platform;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kKiB = std::size_t{1} << 10;

struct Case {
  std::size_t size;
  std::size_t frame;  // payload bytes per frame
  bool refused;       // over the client's limit
};

const std::vector<Case> kCases = {
    {20 * kMiB, 16 * kMiB, false}, {20 * kMiB, 64 * kKiB, false}, {60 * kMiB, 16 * kMiB, false},
    {60 * kMiB, 64 * kKiB, false}, {80 * kMiB, 80 * kMiB, true},  {80 * kMiB, 16 * kMiB, true},
    {80 * kMiB, 64 * kKiB, true},  {4 * kMiB, 4 * kMiB, false},  {4 * kMiB, 1, false},
};

// A "job" frame of `size` bytes, most of them its input image.
std::string job_frame(std::size_t size) {
  const std::string head = R"({"type":"job","job_id":"big","request":{"kind":"image","input_image_data":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

// The message as the server writes it: one text frame, then continuations, the last one final.
// Small frames go out many to a write, as a sender's buffered stream would send them.
std::vector<std::string> frames_of(const Case& c) {
  const std::string message = job_frame(c.size);
  std::vector<std::string> out(1);
  for (std::size_t at = 0; at < message.size(); at += c.frame) {
    const std::size_t n = std::min(c.frame, message.size() - at);
    const auto opcode = at == 0 ? node_test::WsOpcode::text : node_test::WsOpcode::continuation;
    if (out.back().size() >= 64 * kKiB) out.emplace_back();
    out.back() += node_test::ws_frame(opcode, std::string_view(message).substr(at, n), at + n == message.size());
  }
  return out;
}

std::string frame_text(std::size_t frame) {
  if (frame >= kMiB) return std::to_string(frame / kMiB) + " MiB";
  return frame >= kKiB ? std::to_string(frame / kKiB) + " KiB" : std::to_string(frame) + " B";
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The server process: for each case index it reads, serves that case's frames on a fresh port (the
// previous server goes) and answers with the port; ends when its input ends.
[[noreturn]] void serve(int requests, int ports) {
  std::unique_ptr<node_test::RawServer> server;
  std::uint32_t index = 0;
  while (read_all(requests, &index, sizeof index) && index < kCases.size()) {
    server.reset();
    node_test::RawReply reply;
    reply.websocket_upgrade = true;
    reply.writes = frames_of(kCases[index]);
    reply.hold_open = true;
    server = std::make_unique<node_test::RawServer>(std::move(reply));
    const std::uint16_t port = server->port();
    if (!write_all(ports, &port, sizeof port)) break;
  }
  server.reset();
  ::_exit(0);
}

struct Reading {
  bool connected = false;
  std::optional<std::string> error;  // the read's failure
  std::size_t bytes = 0;             // the message read
  bool intact = false;
  std::uint64_t peak_kib = 0;  // VmHWM right after the read
  std::uint64_t held_kib = 0;  // VmRSS with the message still held
};

node_lib::async::Awaitable<Reading> read_one(std::string url, std::size_t size) {
  Reading out;
  auto connecting = connect_websocket(std::move(url), WebSocketOptions{});
  WebSocketConnectResult connected = co_await std::move(connecting);
  if (!connected.ok()) {
    out.error = connected.error.message();
    co_return out;
  }
  out.connected = true;
  WebSocketConnection connection = std::move(*connected.connection);
  auto reading = connection.reader.read();
  auto read = co_await std::move(reading);
  out.peak_kib = bench::status_kib("VmHWM");
  out.held_kib = bench::status_kib("VmRSS");
  if (!read) {
    out.error = read.error().message();
  } else if (read->has_value()) {
    out.bytes = (*read)->data.size();
    out.intact = out.bytes == size && (*read)->data == job_frame(size);
  } else {
    out.error = "the connection ended before a message";
  }
  connection.writer.abort();
  co_return out;
}

// One case in this (fresh) process; prints its row and gives the read's CPU time. True when the client
// did what it should.
bool measure(const Case& c, std::uint16_t port, double& cpu) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/agent";
  const std::uint64_t before = bench::status_kib("VmRSS");
  bench::reset_peak();
  const double cpu_before = cpu_seconds();
  const auto started = bench::Clock::now();
  std::optional<Reading> r = node_test::run_async(read_one(url, c.size), 600s);
  const double wall = bench::seconds_since(started);
  cpu = cpu_seconds() - cpu_before;
  const std::uint64_t after = bench::status_kib("VmRSS");
  if (!r || !r->connected) {
    std::printf("%4zu MiB in %-7s frames: %s\n", c.size / kMiB, frame_text(c.frame).c_str(),
                r && r->error ? r->error->c_str() : "did not finish");
    return false;
  }
  const auto growth = [&](std::uint64_t kib) { return mib(kib > before ? kib - before : 0); };
  const double peak = growth(r->peak_kib);
  std::string outcome;
  bool ok = false;
  if (c.refused) {
    // The refusal names how much the message announced at least.
    const std::string& e = r->error.value_or("");
    const std::size_t of = e.find("a message of ");
    const std::size_t end = e.find(" exceeded");
    ok = r->error && of != std::string::npos && end != std::string::npos;
    outcome = ok ? "refused: " + e.substr(of + 13, end - of - 13) : "NOT REFUSED " + e;
  } else {
    ok = !r->error && r->intact;
    outcome = ok ? "read whole" : (r->error ? "FAILED: " + *r->error : "CHANGED, " + std::to_string(r->bytes) + " bytes");
  }
  std::printf("%4zu MiB in %-7s frames | RSS before %6.1f MiB | peak +%6.1f MiB = %.2fx | held +%6.1f MiB |"
              " released +%6.1f MiB | read %7.3f s, CPU %7.3f s | %s\n",
              c.size / kMiB, frame_text(c.frame).c_str(), mib(before), peak,
              peak / (static_cast<double>(c.size) / kMiB), growth(r->held_kib), growth(after), wall, cpu,
              outcome.c_str());
  return ok;
}

}  // namespace

int main() {
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  // The server forks before anything here starts a thread; it holds the frames, the reader does not.
  int requests[2];
  int ports[2];
  int costs[2];
  if (::pipe(requests) != 0 || ::pipe(ports) != 0 || ::pipe(costs) != 0) return 1;
  std::fflush(stdout);
  const pid_t server = ::fork();
  if (server < 0) return 1;
  if (server == 0) {
    ::close(requests[1]);
    ::close(ports[0]);
    serve(requests[0], ports[1]);
  }
  ::close(requests[0]);
  ::close(ports[1]);

  std::printf("relay messages through the node's WebSocket client (limit %zu MiB), each read by a fresh process;\n"
              "growth over the RSS before the connection, ratio = peak growth / message size\n",
              WebSocketOptions{}.max_message / kMiB);
  int failures = 0;
  std::vector<double> cpu(kCases.size(), 0.0);
  for (std::uint32_t i = 0; i < kCases.size(); ++i) {
    std::uint16_t port = 0;
    if (!write_all(requests[1], &i, sizeof i) || !read_all(ports[0], &port, sizeof port)) {
      std::fprintf(stderr, "relay_message_bench: the server process is gone\n");
      failures++;
      break;
    }
    std::fflush(stdout);
    const pid_t reader = ::fork();
    if (reader < 0) return 1;
    if (reader == 0) {
      ::close(requests[1]);
      ::close(ports[0]);
      double spent = 0;
      const bool ok = measure(kCases[i], port, spent);
      std::fflush(stdout);
      ::_exit(ok && write_all(costs[1], &spent, sizeof spent) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read_all(costs[0], &cpu[i], sizeof cpu[i])) failures++;
  }
  // A message in small frames against the same message in one frame.
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    for (std::size_t whole = 0; whole < kCases.size(); ++whole) {
      const Case& c = kCases[i];
      if (kCases[whole].size != c.size || kCases[whole].frame < c.size || c.frame >= kKiB || cpu[whole] <= 0) continue;
      std::printf("%zu MiB in %s frames: CPU %.3f s = %.1fx one frame's %.3f s\n", c.size / kMiB,
                  frame_text(c.frame).c_str(), cpu[i], cpu[i] / cpu[whole], cpu[whole]);
    }
  }
  ::close(requests[1]);
  int status = 0;
  ::waitpid(server, &status, 0);
  return failures == 0 ? 0 : 1;
}
