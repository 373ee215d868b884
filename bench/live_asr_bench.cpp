// Live transcription through a real relay session: the fake relay streams 16 kHz PCM in 200 ms frames
// (6,400 bytes each) to the node, which hands them to the fake runtime's streaming command. Reports
// the CPU time of the node's executor thread (the fake relay and the runtime run elsewhere) as a
// share of one core over the audio's duration, and each frame's delay from the relay's send to the
// runtime's read (an upper bound of what the node adds: the relay's own socket write is in it).
//
// Usage: live_asr_bench [audio seconds, default 600] [speed, default 1 = real time] [dir, default /dev/shm]
#include "platform/host/run_host.hpp"
#include "agent/run_agent.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/recording_events.hpp"
#include "platform/process/broken_pipes.hpp"
#include "testing/async_test.hpp"
#include "testing/sign_in.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kId[] = "9f0c1d2e-3a4b-4c5d-8e6f-a1b2c3d4e5f6";
constexpr std::size_t kFrameBytes = 6400;  // 200 ms of 16 kHz 16-bit mono

std::string audio_frame(std::uint32_t sequence) {
  std::string f = std::string("ASR1") + kId;
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((sequence >> shift) & 0xff));
  std::string pcm(kFrameBytes, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((sequence * 31 + i) & 0xff);
  return f + pcm;
}

std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The relay's next frame of `type`; exits on a time-out.
nlohmann::json await_frame(node_test::FakeRelay& relay, const std::string& type, std::chrono::milliseconds limit) {
  auto got = node_test::run_async(relay.next_frame(type, limit), limit + 5s);
  if (!got || !*got) {
    std::fprintf(stderr, "live_asr_bench: no %s frame: %s\n", type.c_str(),
                 got ? got->error().message().c_str() : "time-out");
    std::exit(1);
  }
  return (*got)->json();
}

}  // namespace

int main(int argc, char** argv) {
  // Its runs start through the run host built with it, as the program's do.
  node_lib::platform::run_host::use_program(NODE_RUN_HOST);
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double audio_seconds = argc > 1 ? std::atof(argv[1]) : 600;
  const double speed = argc > 2 ? std::max(0.01, std::atof(argv[2])) : 1.0;
  const fs::path dir = fs::path(argc > 3 ? argv[3] : "/dev/shm") / ("live_asr_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto frames = static_cast<std::uint32_t>(audio_seconds * 5);
  const fs::path arrivals = dir / "arrivals.txt";

  node_test::write_fresh_sign_in(dir);
  const std::string token = node_lib::deviceauth::load(dir / "auth.json")->access_token;
  node_test::FakeRelay relay(node_test::FakeRelayOptions{token, std::nullopt});
  node_test::FakeAccountService account;
  node_test::PinnedFakeOstrel runtime;
  runtime.pin(dir / "runtime", R"({"rules":[{"args":["--version"],"stdout":"ostrel 9.9.9\n"},)"
                               R"({"args":["speech","transcribe","-","--stream"],"asr_stream":{"arrival_file":")" +
                                   arrivals.string() + R"("}}],"default":{"exit":2}})");

  node_lib::agent::AgentOptions options;
  options.timings.ping_period = std::chrono::hours(1);
  options.timings.token_check_period = std::chrono::hours(1);
  options.runtime = runtime.runtime();
  options.account = account.service();
  const std::string missing = (dir / "no-such-tool").string();
  options.hardware.source = node_lib::platform::Source::macos_tools;
  options.hardware.programs = {missing, missing, missing, missing, missing};
  options.inventory_sources.env = node_lib::env::Env();
  node_lib::app::AppHandle app;
  app.config_dir = node_lib::platform::ConfigDir::at(dir);
  app.events = std::make_shared<node_test::RecordingEvents>();
  node_lib::app::NodeConfig config{relay.url(), dir / "auth.json", "Bench", "bench-1", {}};
  node_lib::work_gate::DeviceWorkGate gate;

  // The node: its executor on a thread of its own, as in the program.
  asio::io_context node_ctx;
  auto [stop_tx, stop_rx] = node_lib::async::make_watch(false);
  asio::co_spawn(node_ctx, node_lib::agent::run_agent_with(options, app, config, std::move(stop_rx), gate),
                 asio::detached);
  std::thread node_thread([&] { node_ctx.run(); });
  clockid_t node_clock{};
  ::pthread_getcpuclockid(node_thread.native_handle(), &node_clock);

  await_frame(relay, "auth", 10s);
  await_frame(relay, "inventory_update", 60s);
  relay.send_text(std::string(R"({"type":"asr_stream_start","session_id":")") + kId +
                  R"(","protocol":1,"sample_rate":16000,"input_format":"pcm-s16le"})");
  const nlohmann::json ready = await_frame(relay, "asr_stream_event", 10s);
  if (ready["event"].value("type", "") != "ready") {
    std::fprintf(stderr, "live_asr_bench: no ready: %s\n", ready.dump().c_str());
    return 1;
  }
  std::printf("audio: %.0f s in %u frames of %zu bytes at %.2fx real time\n", audio_seconds, frames, kFrameBytes,
              speed);

  std::vector<std::string> payloads;
  payloads.reserve(frames);
  for (std::uint32_t s = 1; s <= frames; ++s) payloads.push_back(audio_frame(s));
  std::vector<std::uint64_t> sent(frames);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(200ms / speed);
  const double cpu_start = thread_cpu_seconds(node_clock);
  const auto wall_start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(wall_start + period * i);
    sent[i] = monotonic_ns();
    if (!relay.send_binary(std::move(payloads[i]))) {
      std::fprintf(stderr, "live_asr_bench: the connection closed at frame %u\n", i + 1);
      return 1;
    }
  }
  // One more period, as if the next frame were due: the last one's handling counts too.
  std::this_thread::sleep_until(wall_start + period * frames);
  const double cpu_streaming = thread_cpu_seconds(node_clock) - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  relay.send_text(std::string(R"({"type":"asr_stream_stop","session_id":")") + kId + "\"}");
  const nlohmann::json final_event = await_frame(relay, "asr_stream_event", 30s);
  const auto want_bytes = static_cast<std::uint64_t>(frames) * kFrameBytes;
  const bool complete = final_event["event"].value("type", "") == "final" &&
                        final_event["event"].value("audioBytes", std::uint64_t{0}) == want_bytes;

  std::vector<double> delays_ms;
  {
    std::ifstream in(arrivals);
    std::uint64_t t = 0;
    for (std::size_t i = 0; in >> t && i < sent.size(); ++i) {
      delays_ms.push_back(static_cast<double>(static_cast<std::int64_t>(t - sent[i])) / 1e6);
    }
  }

  asio::post(node_ctx, [&stop_tx] { stop_tx.send(true); });
  node_thread.join();
  std::error_code ec;
  fs::remove_all(dir, ec);

  // The node's CPU over the audio's own duration (at real time the two are the same).
  const double audio_wall = wall * speed;
  std::printf("node executor CPU: %.3f s over %.1f s wall = %.3f%% of one core (%.3f%% per real-time stream)\n",
              cpu_streaming, wall, 100.0 * cpu_streaming / wall, 100.0 * cpu_streaming / audio_wall);
  std::printf("frame delay relay send -> runtime read (%zu frames): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              delays_ms.size(), percentile(delays_ms, 50), percentile(delays_ms, 99),
              delays_ms.empty() ? 0.0 : *std::max_element(delays_ms.begin(), delays_ms.end()));
  const auto over_5ms = std::count_if(delays_ms.begin(), delays_ms.end(), [](double d) { return d > 5.0; });
  std::printf("frames over 5 ms: %lld of %zu\n", static_cast<long long>(over_5ms), delays_ms.size());
  std::printf("final: %s (%s)\n", final_event["event"].dump().c_str(), complete ? "every byte arrived" : "INCOMPLETE");
  return complete && delays_ms.size() == frames ? 0 : 1;
}
