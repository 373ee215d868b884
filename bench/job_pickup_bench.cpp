// Job pickup: the time from the fake relay's send of a "job" frame to the start of the runtime child
// that generates it, over a real relay session (the node's session loop on this process's executor)
// against the fake relay and the fake runtime pinned directly (no launcher script in between). Jobs
// go one at a time, as the node's capacity of one has them; each waits for its result. The first
// child of a job is the runtime's "image generate --help" probe; both it and the generation child
// are reported. A child's start is its exec as the kernel records it (the process connector, run as
// root); the time to the fake runtime's first code, after its dynamic loader, is shown beside it.
// Usage: job_pickup_bench [jobs, default 200]
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/run_host.hpp"
#include "agent/agent_options.hpp"
#include "agent/run_agent.hpp"
#include "core/app_handle.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/event_sink.hpp"
#include "core/node_config.hpp"
#include "core/work_gate.hpp"
#include "exec_watch.hpp"
#include "fakes/fake_relay.hpp"
#include "platform/process/broken_pipes.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"
#include "testing/async_test.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace node_lib;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Start {
  long long ns = 0;
  pid_t pid = 0;
  std::string args;
};

std::vector<Start> read_starts(const fs::path& log) {
  std::vector<Start> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Start s;
    fields >> s.ns >> s.pid;
    std::getline(fields, s.args);
    out.push_back(std::move(s));
  }
  return out;
}

long long now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[at];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s n=%zu  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", what, ms.size(), percentile(ms, 50),
              percentile(ms, 99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

struct Floor {
  std::vector<double> to_exec;
  std::vector<double> to_first_code;
};

// The same program started by this process (posix_spawn, then waited for), `runs` times: what a
// process start costs on this machine, the floor under every pickup time.
Floor bare_starts(const fs::path& program, const fs::path& log, int runs, const bench::ExecWatch& execs) {
  Floor out;
  ::setenv("FAKE_OSTREL_START_LOG", log.c_str(), 1);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < runs; ++i) {
    std::error_code ignored;
    fs::remove(log, ignored);
    std::string path = program.string();
    std::string version = "--version";
    char* args[] = {path.data(), version.data(), nullptr};
    const long long before = now_ns();
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), &quiet, nullptr, args, environ) != 0) continue;
    ::waitpid(pid, nullptr, 0);
    const std::vector<Start> started = read_starts(log);
    if (started.empty()) continue;
    out.to_first_code.push_back(static_cast<double>(started.front().ns - before) / 1e6);
    if (auto at = execs.wait_exec_of(pid)) out.to_exec.push_back(static_cast<double>(*at - before) / 1e6);
  }
  posix_spawn_file_actions_destroy(&quiet);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Its runs start through the run host built with it, as the program's do.
  node_lib::platform::run_host::use_program(NODE_RUN_HOST);
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  node_test::TempDir dir;
  node_test::write_fresh_sign_in(dir.path());
  const fs::path sign_in = dir.path() / "auth.json";
  const std::string token = deviceauth::load(sign_in)->access_token;
  node_test::FakeRelay relay(node_test::FakeRelayOptions{token, std::nullopt});

  // The children inherit these: the runtime is the fake program itself.
  const fs::path starts = dir.path() / "starts.log";
  const fs::path scenario = dir.path() / "scenario.json";
  std::ofstream(scenario) << R"({"rules":[{"args":["--version"],"stdout":"ostrel 9.9.9\n"},)"
                             R"({"args":["image","generate","--help"],"exact":true,"stdout":"Usage: [--progress-json]\n"},)"
                             R"({"args":["image","generate"],"generate_echo":{}}],"default":{"exit":2}})";
  ::setenv("FAKE_OSTREL_SCENARIO", scenario.c_str(), 1);
  ::setenv("FAKE_OSTREL_START_LOG", starts.c_str(), 1);

  agent::AgentOptions options;
  options.runtime = runtime::Runtime::pinned(fs::path(NODE_FAKE_BIN_DIR) / "fake_ostrel");
  options.runtime.work_root = dir.path() / "work";
  options.timings.ping_period = std::chrono::hours(1);
  options.timings.token_check_period = std::chrono::hours(1);
  app::AppHandle app;
  app.config_dir = platform::ConfigDir::at(dir.path());
  app.events = std::make_shared<event_sink::EventSink>([](std::string_view, const nlohmann::json&) { return Status{}; });
  const app::NodeConfig config{relay.url(), sign_in, "bench", "bench-1", {}};
  work_gate::DeviceWorkGate gate;
  const bench::ExecWatch execs;

  std::vector<double> to_progress, to_probe, to_probe_exec, to_generation, to_generation_exec;
  int failures = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [stop_tx, stop_rx] = async::make_watch(false);
    auto loop = agent::run_agent_with(options, app, config, std::move(stop_rx), gate);
    auto running = async::spawn_task(ex, std::move(loop));
    auto authed = relay.next_frame("auth", 30s);
    const Result<node_test::RelayFrame> auth = co_await std::move(authed);
    if (!auth) {
      std::fprintf(stderr, "job_pickup_bench: %s\n", auth.error().message().c_str());
      failures = jobs;
    }
    // Let the session's start-up probes finish before timing anything.
    auto probed = relay.next_frame("inventory_update", 60s);
    (void)co_await std::move(probed);
    for (int i = 0; auth && i < jobs + 10; ++i) {
      const std::string id = "job-" + std::to_string(i);
      const std::string frame =
          Json{{"type", "job"}, {"job_id", id}, {"lease_id", "l"}, {"client_id", "c"}, {"owner_user_id", "u"},
               {"upload_url", relay.upload_url(id)}, {"direct_image", false},
               {"request", {{"kind", "image"}, {"prompt", "p"}, {"width", 64}, {"height", 64}, {"steps", 1}}}}
              .dump();
      const long long sent = now_ns();
      relay.send_text(frame);
      auto result_wait = relay.next_frame("result", 30s);
      const Result<node_test::RelayFrame> result = co_await std::move(result_wait);
      if (!result || !result->json().value("success", false)) {
        ++failures;
        continue;
      }
      if (i < 10) continue;  // warm-up
      std::optional<Start> probe, generation;
      for (const Start& s : read_starts(starts)) {
        if (s.ns < sent) continue;
        if (!probe && s.args.find("generate --help") != std::string::npos) probe = s;
        if (!generation && s.args.find("generate --prompt") != std::string::npos) generation = s;
      }
      auto exec_after_send = [&](const std::optional<Start>& s, std::vector<double>& into) {
        if (!s) return;
        if (auto at = execs.exec_of(s->pid); at && *at >= sent) into.push_back(static_cast<double>(*at - sent) / 1e6);
      };
      exec_after_send(probe, to_probe_exec);
      exec_after_send(generation, to_generation_exec);
      for (const node_test::RelayFrame& f : relay.frames()) {
        const long long at = std::chrono::duration_cast<std::chrono::nanoseconds>(f.at.time_since_epoch()).count();
        if (f.type == "progress" && at >= sent && f.json().value("job_id", "") == id) {
          to_progress.push_back(static_cast<double>(at - sent) / 1e6);
          break;
        }
      }
      if (probe) to_probe.push_back(static_cast<double>(probe->ns - sent) / 1e6);
      if (generation) to_generation.push_back(static_cast<double>(generation->ns - sent) / 1e6);
    }
    stop_tx.send(true);
    auto joining = running.join();
    (void)co_await async::with_timeout(std::chrono::milliseconds(10s), std::move(joining));
  };
  if (!node_test::run_async(body(), std::chrono::minutes(10))) {
    std::fprintf(stderr, "job_pickup_bench: the run did not finish\n");
    return 1;
  }
  const Floor bare =
      bare_starts(fs::path(NODE_FAKE_BIN_DIR) / "fake_ostrel", dir.path() / "bare-starts.log", jobs, execs);
  std::printf("job pickup over %d jobs (%d failed), from the relay's send of the job frame:\n", jobs, failures);
  report("  the job's first progress frame at the relay", to_progress);
  if (execs.available()) {
    report("  first child's exec (the generate --help probe)", to_probe_exec);
    report("  generation child's exec", to_generation_exec);
  } else {
    std::printf("  (no exec times: the process connector needs root)\n");
  }
  report("  first child's first code, after its loader", to_probe);
  report("  generation child's first code", to_generation);
  std::printf("floor, the same program spawned by the bench itself:\n");
  if (execs.available()) report("  to its exec", bare.to_exec);
  report("  to its first code", bare.to_first_code);
  if (execs.available()) {
    std::printf("  the node's own share of the first child's exec p50: %.3f ms\n",
                percentile(to_probe_exec, 50) - percentile(bare.to_exec, 50));
  }
  std::printf("  the node's own share of the first child's first code p50: %.3f ms\n",
              percentile(to_probe, 50) - percentile(bare.to_first_code, 50));
  return failures == 0 ? 0 : 1;
}
