// What a flood of queued jobs costs and what it leaves: a real relay session (the node's session loop on
// this process's executor) against the fake relay and the fake runtime pinned directly. One image job
// holds the device (its child hangs until the job is cancelled), then a burst of image job frames is
// sent at once; each is queued behind it, as the node's capacity of one has them. Two cases:
//   drained: the held job is cancelled and every queued job runs to its result; what the process keeps
//            a while after the last result, against its size before the burst;
//   queued:  what each queued request (an image job unless another kind is named) costs while it
//            waits (the session then ends, dropping them).
// Memory is this process's resident size (VmRSS) and the allocator's bytes in use (mallinfo2, or the
// sanitizer allocator's count in a sanitizer build), so the fake relay's own few frames count too.
// Usage: queued_jobs_bench [queued jobs, default 5000] [drained jobs, default 300] [seconds after the
// last result, default 10] [what is queued: image (default), chat, embed, talk, ocr or asr]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/host/run_host.hpp"
#include "agent/agent_options.hpp"
#include "agent/run_agent.hpp"
#include "core/app_handle.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/event_sink.hpp"
#include "core/node_config.hpp"
#include "core/work_gate.hpp"
#include "fakes/fake_relay.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"
#include "testing/async_test.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using namespace node_lib;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Memory {
  double rss_mib = 0;
  double heap_mib = 0;
};

Memory measure() {
  Memory m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_mib = std::stod(line.substr(6)) / 1024.0;
  }
  // A sanitizer build has an allocator of its own, which mallinfo2 does not see.
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    m.heap_mib = static_cast<double>(__sanitizer_get_current_allocated_bytes()) / (1024.0 * 1024.0);
    return m;
  }
  const struct mallinfo2 info = ::mallinfo2();
  m.heap_mib = static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
  return m;
}

void row(const char* what, const Memory& m) {
  std::printf("  %-46s RSS %8.1f MiB   heap in use %8.1f MiB\n", what, m.rss_mib, m.heap_mib);
  std::fflush(stdout);
}

void per_job(const char* what, const Memory& before, const Memory& after, int jobs) {
  std::printf("  %-46s RSS %+8.1f KiB   heap in use %+8.1f KiB\n", what,
              (after.rss_mib - before.rss_mib) * 1024.0 / jobs, (after.heap_mib - before.heap_mib) * 1024.0 / jobs);
  std::fflush(stdout);
}

std::string job_frame(node_test::FakeRelay& relay, const std::string& id, const std::string& prompt) {
  return Json{{"type", "job"},
              {"job_id", id},
              {"lease_id", "lease-1"},
              {"client_id", "client-1"},
              {"owner_user_id", "user-1"},
              {"upload_url", relay.upload_url(id)},
              {"direct_image", false},
              {"request", {{"kind", "image"}, {"prompt", prompt}, {"width", 64}, {"height", 64}, {"steps", 1}}}}
      .dump();
}

// A request of `kind` that waits for the device as the queued image jobs do.
std::string queued_frame(node_test::FakeRelay& relay, const std::string& kind, const std::string& id) {
  if (kind == "chat") {
    return Json{{"type", "chat_request"}, {"chat_id", id}, {"messages", {{{"role", "user"}, {"content", "p"}}}}}.dump();
  }
  if (kind == "embed") {
    return Json{{"type", "embed_request"}, {"embed_id", id}, {"client_id", "client-1"}, {"owner_user_id", "user-1"},
                {"request", {{"model", "m"}, {"texts", {"a"}}}}}
        .dump();
  }
  if (kind == "talk") {
    return Json{{"type", "talk_request"}, {"talk_id", id}, {"client_id", "client-1"}, {"owner_user_id", "user-1"},
                {"upload_url", relay.upload_url(id)}, {"direct_audio", true}, {"request", {{"text", "hello"}}}}
        .dump();
  }
  if (kind == "ocr") {
    return Json{{"type", "ocr_request"}, {"ocr_id", id}, {"client_id", "client-1"}, {"owner_user_id", "user-1"},
                {"request", {{"image_url", relay.upload_url(id)}, {"max_tokens", 0}, {"temperature", 0.0}}}}
        .dump();
  }
  if (kind == "asr") {
    return Json{{"type", "asr_request"}, {"asr_id", id}, {"client_id", "client-1"}, {"owner_user_id", "user-1"},
                {"request", {{"audio_url", relay.upload_url(id)}}}}
        .dump();
  }
  return job_frame(relay, id, "p");
}

async::Awaitable<void> pause(std::chrono::milliseconds d) {
  auto waiting = async::sleep_for(d);
  co_await std::move(waiting);
}

// Until `done` holds, checked every 20 ms, for at most `limit`.
template <typename F>
async::Awaitable<bool> until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(20ms);
  }
  co_return true;
}

// Frames of `type` whose job id starts with `prefix`.
std::size_t frames_of(const node_test::FakeRelay& relay, const std::string& type, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& f : relay.frames()) {
    if (f.type == type && f.json().value("job_id", "").starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Its runs start through the run host built with it, as the program's do.
  node_lib::platform::run_host::use_program(NODE_RUN_HOST);
  const int queued = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int drained = argc > 2 ? std::atoi(argv[2]) : 300;
  const int settle = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::string kind = argc > 4 ? argv[4] : "image";
  const std::set<std::string> kinds{"image", "chat", "embed", "talk", "ocr", "asr"};
  if (kinds.count(kind) == 0) {
    std::fprintf(stderr, "queued_jobs_bench: unknown kind %s\n", kind.c_str());
    return 2;
  }
  node_test::TempDir dir;
  node_test::write_fresh_sign_in(dir.path());
  const fs::path sign_in = dir.path() / "auth.json";
  const std::string token = deviceauth::load(sign_in)->access_token;
  node_test::FakeRelay relay(node_test::FakeRelayOptions{token, std::nullopt});

  const fs::path scenario = dir.path() / "scenario.json";
  std::ofstream(scenario) << R"({"rules":[{"args":["--version"],"stdout":"ostrel 9.9.9\n"},)"
                             R"({"args":["image","generate","--help"],"exact":true,"stdout":"Usage: [--progress-json]\n"},)"
                             R"({"args":["image","generate","--prompt","hold"],"hang":true},)"
                             R"({"args":["image","generate"],"generate_echo":{}}],"default":{"exit":2}})";
  ::setenv("FAKE_OSTREL_SCENARIO", scenario.c_str(), 1);

  agent::AgentOptions options;
  options.runtime = runtime::Runtime::pinned(fs::path(NODE_FAKE_BIN_DIR) / "fake_ostrel");
  options.runtime.work_root = dir.path() / "work";
  options.timings.ping_period = std::chrono::hours(1);
  options.timings.token_check_period = std::chrono::hours(1);
  // Which marker cancels the node has logged: every frame before it has been read and started.
  auto marked = std::make_shared<std::atomic<int>>(0);
  app::AppHandle app;
  app.config_dir = platform::ConfigDir::at(dir.path());
  app.events = std::make_shared<event_sink::EventSink>([marked](std::string_view name, const Json& payload) {
    if (name == event_sink::kNodeLog && payload.value("message", "").starts_with("cancel requested for marker-")) {
      marked->fetch_add(1);
    }
    return Status{};
  });
  const app::NodeConfig config{relay.url(), sign_in, "bench", "bench-1", {}};
  work_gate::DeviceWorkGate gate;

  int failures = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [stop_tx, stop_rx] = async::make_watch(false);
    auto loop = agent::run_agent_with(options, app, config, std::move(stop_rx), gate);
    auto running = async::spawn_task(ex, std::move(loop));
    auto authed = relay.next_frame("auth", 30s);
    const Result<node_test::RelayFrame> auth = co_await std::move(authed);
    auto probed = relay.next_frame("inventory_update", 60s);
    const Result<node_test::RelayFrame> inventory = co_await std::move(probed);
    if (!auth || !inventory) {
      std::fprintf(stderr, "queued_jobs_bench: the session did not start\n");
      ++failures;
      co_return;
    }
    int markers = 0;
    // A burst of `count` jobs behind a held one, every frame read and started; the memory before and
    // with them.
    struct Burst {
      bool read = false;
      Memory before, queued;
    };
    const auto burst = [&](const std::string& hold, const std::string& prefix, int count,
                           const std::string& queued_kind) -> async::Awaitable<Burst> {
      Burst b;
      b.before = measure();
      row("before the burst", b.before);
      relay.send_text(job_frame(relay, hold, "hold"));
      const bool held = co_await until([&] { return frames_of(relay, "progress", hold) > 0; }, 30s);
      if (!held) co_return b;
      co_await pause(1s);
      for (int i = 0; i < count; ++i) relay.send_text(queued_frame(relay, queued_kind, prefix + std::to_string(i)));
      relay.send_text(Json{{"type", "cancel"}, {"job_id", "marker-" + std::to_string(++markers)}}.dump());
      const int want = markers;
      b.read = co_await until([&] { return marked->load() >= want; }, 300s);
      co_await pause(1s);
      b.queued = measure();
      row("every job queued", b.queued);
      co_return b;
    };

    std::printf("%d image jobs queued behind a held one, drained to their results:\n", drained);
    const Burst drain = co_await burst("hold-1", "d-", drained, "image");
    relay.send_text(Json{{"type", "cancel"}, {"job_id", "hold-1"}}.dump());
    const bool all_done = co_await until([&] { return frames_of(relay, "result", "d-") >= std::size_t(drained); }, 600s);
    if (!drain.read || !all_done) {
      std::fprintf(stderr, "queued_jobs_bench: the drained jobs did not all end\n");
      ++failures;
    }
    co_await pause(std::chrono::seconds(settle));
    const Memory after_drained = measure();
    char label[64];
    std::snprintf(label, sizeof label, "%d s after the last result", settle);
    row(label, after_drained);
    std::printf("  %-46s RSS %+8.1f MiB   heap in use %+8.1f MiB\n", "kept after the drain",
                after_drained.rss_mib - drain.before.rss_mib, after_drained.heap_mib - drain.before.heap_mib);

    std::printf("%d %s requests queued behind a held image job:\n", queued, kind.c_str());
    const Burst queue = co_await burst("hold-2", "q-", queued, kind);
    per_job("each queued request", queue.before, queue.queued, queued);
    if (!queue.read) {
      std::fprintf(stderr, "queued_jobs_bench: the queued jobs were not all read\n");
      ++failures;
    }
    stop_tx.send(true);
    auto joining = running.join();
    (void)co_await async::with_timeout(std::chrono::milliseconds(120s), std::move(joining));
  };
  if (!node_test::run_async(body(), std::chrono::minutes(20))) {
    std::fprintf(stderr, "queued_jobs_bench: the run did not finish\n");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
