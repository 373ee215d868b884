// What the real program keeps resident once large relay messages have been handled: ostrel-node
// started with "--background", signed in and connected to the fake relay (in this process, so its
// own buffers are not counted), runs ten 16 MiB "job" frames (an image job whose input image comes
// inline) one after the other, then one 8 MiB chat. After each case it idles a few seconds and its
// resident size (VmRSS) is read, beside its peak (VmHWM). Needs a session bus: bench/run.sh runs it
// under dbus-run-session.
// Usage: idle_memory_bench [seconds of idle before each reading, default 5] [program, default the built one]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/launch.hpp"
#include "fakes/fake_relay.hpp"
#include "platform/process/broken_pipes.hpp"
#include "program_setup.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A field of /proc/PID/status, in KiB.
std::uint64_t status_kib(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Until the relay has a frame of `type` whose `key` is `id`, after the first `skip` frames.
bool wait_answer(node_test::FakeRelay& relay, std::size_t skip, const std::string& key, const std::string& id,
                 const std::vector<std::string>& types, std::chrono::seconds limit) {
  return node_test::eventually(
      [&] {
        const auto frames = relay.frames();
        for (std::size_t i = skip; i < frames.size(); ++i) {
          if (!frames[i].type) continue;
          for (const auto& t : types) {
            if (*frames[i].type == t && frames[i].json().value(key, "") == id) return true;
          }
        }
        return false;
      },
      limit);
}

// A "job" frame of `size` bytes, most of them its inline input image (Base64 of zero bytes).
std::string job_frame(const std::string& id, const std::string& upload_url, std::size_t size) {
  const std::string head = R"({"type":"job","job_id":")" + id + R"(","lease_id":"l","client_id":"c",)" +
                           R"("owner_user_id":"u","upload_url":")" + upload_url +
                           R"(","direct_image":false,"request":{"kind":"image","prompt":"a cat","width":64,)" +
                           R"("height":64,"steps":1,"input_image_data":")";
  const std::string tail = R"("}})";
  std::size_t data = size - head.size() - tail.size();
  data -= data % 4;
  return head + std::string(data, 'A') + tail;
}

std::string chat_frame(const std::string& id, std::size_t size) {
  const std::string head = R"({"type":"chat_request","chat_id":")" + id + R"(","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

void row(const char* what, int pid) {
  std::printf("  %-44s RSS %7.1f MiB   peak so far %7.1f MiB\n", what, mib(status_kib(pid, "VmRSS")),
              mib(status_kib(pid, "VmHWM")));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  const int idle = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string executable = argc > 2 ? argv[2] : NODE_PROGRAM;
  const std::string scenario =
      R"({"rules":[{"args":["--version"],"stdout":"ostrel 9.9.9\n"},)"
      R"({"args":["status","--json"],"stdout":"{\"installedModels\":[]}"},)"
      R"({"args":["image","generate","--help"],"exact":true,"stdout":"Usage: [--progress-json]\n"},)"
      R"({"args":["text","chat"],"stdout":"the answer\n"},)"
      R"({"generate_echo":{}}],"default":{"exit":2,"stderr":"unknown command\n"}})";
  bench::ProgramSetup setup("memory bench", scenario);
  node_test::FakeRelay& relay = *setup.relay;

  std::printf("program: %s\nresident size of the node process after %d s idle following each case\n",
              executable.c_str(), idle);
  node_test::Launch program({"--background"}, setup.env, setup.stderr_path(), executable);
  const auto connected = [&] {
    for (const auto& f : relay.frames()) {
      if (f.type == "inventory_update") return true;
    }
    return false;
  };
  if (!node_test::eventually(connected, 120s)) {
    std::fprintf(stderr, "idle_memory_bench: the node did not connect:\n%s\n",
                 node_test::read_file(setup.stderr_path()).c_str());
    return 1;
  }
  const int pid = program.pid();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  row("connected, idle", pid);

  for (int i = 1; i <= 10; ++i) {
    const std::string id = "big-" + std::to_string(i);
    const std::size_t skip = relay.frames().size();
    if (!relay.send_text(job_frame(id, relay.upload_url(id + ".png"), 16 * kMiB)) ||
        !wait_answer(relay, skip, "job_id", id, {"result"}, 120s)) {
      std::fprintf(stderr, "idle_memory_bench: job %s got no result:\n%s\n", id.c_str(),
                   node_test::read_file(setup.stderr_path()).c_str());
      return 1;
    }
    if (i == 1) {
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      row("after one 16 MiB job frame", pid);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  row("after ten 16 MiB job frames", pid);

  const std::size_t skip = relay.frames().size();
  if (!relay.send_text(chat_frame("chat-1", 8 * kMiB)) ||
      !wait_answer(relay, skip, "chat_id", "chat-1", {"chat_response", "chat_error"}, 120s)) {
    std::fprintf(stderr, "idle_memory_bench: the chat got no answer\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  row("after one 8 MiB chat", pid);
  return 0;
}
