// A generation output handed to the relay: the agent's output upload (streamed from the file, with its
// connect and stall limits) against `curl -T` of the same file to the same loopback sink, over http and
// over https, interleaved round by round, with the node's peak resident growth over the idle process.
//
// Usage: output_upload_bench [MiB, default 1024] [rounds, default 5] [directory, default /dev/shm] [cold]
// With "cold" the file's pages are dropped from memory before every upload, so that both read it from
// the disk (a directory on a disk, not a RAM disk, which keeps its pages).
#include "agent/output_upload.hpp"
#include "bench/measure.hpp"
#include "bench/upload_sink.hpp"
#include "fakes/body_pattern.hpp"
#include "fakes/test_ca.hpp"
#include "platform/process/broken_pipes.hpp"
#include "testing/async_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

using bench::Run;

int main(int argc, char** argv) {
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(argc > 3 ? argv[3] : "/dev/shm") / ("output_upload_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "output.mp4";
  const bool cold = argc > 4 && std::string(argv[4]) == "cold";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uint64_t i = 0; i < mib; ++i) {
      node_test::fill_pattern(i << 20, std::span<char>(block.data(), block.size()));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::uint64_t size = fs::file_size(file);
  constexpr const char* kReply = R"({"media_url":"https://cdn.example/output.mp4"})";
  const node_test::TestCa ca = node_test::make_test_ca("bench sink CA");
  const fs::path ca_file = dir / "sink-ca.pem";
  std::ofstream(ca_file) << ca.root_pem;
  bench::UploadSink plain_sink(std::nullopt, kReply);
  bench::UploadSink tls_sink(bench::SinkTls{ca.server.cert_pem, ca.server.key_pem}, kReply);
  std::printf("output: %llu MiB in %s%s, %d rounds; idle node resident %.1f MiB\n",
              static_cast<unsigned long long>(mib), dir.c_str(), cold ? " (read from the disk)" : "", rounds,
              static_cast<double>(bench::status_kib("VmRSS")) / 1024.0);

  auto drop_pages = [&] {
    if (!cold) return;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  auto ours = [&](bool tls) {
    const bench::UploadSink& sink = tls ? tls_sink : plain_sink;
    node_lib::agent::UploadLimits limits;
    limits.roots = node_lib::platform::TlsRoots::from_pem(ca.root_pem);
    drop_pages();
    const std::uint64_t before = bench::status_kib("VmRSS");
    bench::reset_peak();
    const auto start = bench::Clock::now();
    auto opened = node_lib::platform::ReadOnlyFile::open(file);
    if (!opened) {
      std::fprintf(stderr, "upload: %s\n", opened.error().message().c_str());
      return Run{};
    }
    auto done = node_test::run_async(node_lib::agent::upload_output(sink.url(), *opened, "video/mp4", limits),
                                     std::chrono::hours(1));
    Run r;
    r.seconds = bench::seconds_since(start);
    r.peak_mib = bench::peak_growth_mib(before);
    r.ok = done && *done && **done == "https://cdn.example/output.mp4" && sink.last_body_bytes() == size;
    if (done && !*done) std::fprintf(stderr, "upload: %s\n", (*done).error().message().c_str());
    return r;
  };
  auto curl = [&](bool tls) {
    const bench::UploadSink& sink = tls ? tls_sink : plain_sink;
    drop_pages();
    std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-H",
                                     "Content-Type: video/mp4"};
    if (tls) args.insert(args.end(), {"--cacert", ca_file.string()});
    args.insert(args.end(), {"-T", file.string(), sink.url()});
    Run r = bench::peer(args);
    r.ok = r.ok && sink.last_body_bytes() == size;
    return r;
  };
  std::vector<bench::Pair> pairs;
  for (const bool tls : {false, true}) {
    bench::Pair pair(tls ? "output upload from a file, https" : "output upload from a file, http");
    for (int i = 0; i < rounds; ++i) {
      Run a, b;
      if (i % 2 == 0) {
        a = ours(tls);
        b = curl(tls);
      } else {
        b = curl(tls);
        a = ours(tls);
      }
      if (!a.ok || !b.ok) {
        std::fprintf(stderr, "round %d failed\n", i);
        fs::remove_all(dir);
        return 1;
      }
      pair.add(a.seconds, b.seconds, a.peak_mib, b.peak_mib);
    }
    pairs.push_back(std::move(pair));
  }
  // Ratios are node time over curl time: throughput relative to curl is their inverse.
  for (const bench::Pair& pair : pairs) pair.print("node", "curl -T");
  fs::remove_all(dir);
  return 0;
}
