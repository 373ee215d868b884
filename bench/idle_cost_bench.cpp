// Idle cost of the real program: ostrel-node started with "--background" (window hidden), signed in
// and connected to the fake relay, its full inventory sent; then over a window of idle seconds the
// CPU time (as % of one core) and the resident memory of the node process and, apart, of the web
// engine's processes (its children). Needs an X display and a session bus: bench/run.sh runs it
// under xvfb-run and dbus-run-session. Usage: idle_cost_bench [seconds, default 60]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/deviceauth/deviceauth.hpp"
#include "desktop/launch.hpp"
#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_relay.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

struct Process {
  int pid = 0;
  int ppid = 0;
  std::string name;
  unsigned long long ticks = 0;  // user + system
  unsigned long long rss_kib = 0;
};

std::optional<Process> read_process(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Process p;
  p.pid = pid;
  p.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (f.size() < 13) return std::nullopt;
  p.ppid = std::stoi(f[1]);
  p.ticks = std::stoull(f[11]) + std::stoull(f[12]);  // utime, stime
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_kib = std::stoull(line.substr(6));
  }
  return p;
}

// `root` and every process below it.
std::vector<Process> tree(int root) {
  std::vector<Process> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = read_process(std::stoi(name))) all.push_back(*p);
  }
  std::vector<Process> out;
  std::vector<int> frontier{root};
  while (!frontier.empty()) {
    const int parent = frontier.back();
    frontier.pop_back();
    for (const Process& p : all) {
      if (p.pid == parent || p.ppid == parent) {
        if (std::none_of(out.begin(), out.end(), [&](const Process& q) { return q.pid == p.pid; })) {
          out.push_back(p);
          if (p.pid != parent) frontier.push_back(p.pid);
        }
      }
    }
  }
  return out;
}

bool wait_frame(node_test::FakeRelay& relay, const std::string& type, std::chrono::seconds limit) {
  return node_test::eventually(
      [&] {
        for (const auto& f : relay.frames()) {
          if (f.type == type) return true;
        }
        return false;
      },
      limit);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  node_test::TempDir dir;
  const fs::path config = dir.path() / "config" / "com.ostrel.node";
  fs::create_directories(config);
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  node_test::write_fresh_sign_in(config);
  const std::string token = node_lib::deviceauth::load(config / "auth.json")->access_token;
  node_test::FakeRelay relay(node_test::FakeRelayOptions{token, std::nullopt});
  std::ofstream(config / "node-config.json") << json{{"schema", "ostrel.node.config.v1"},
                                                      {"relayUrl", relay.url()},
                                                      {"deviceName", "idle bench"},
                                                      {"models", json::array()}}
                                                     .dump();
  node_test::FakeOstrel runtime(dir.path() / "runtime", "ostrel",
                                node_test::runtime_scenario("ostrel 9.9.9", R"({"installedModels":[]})"));
  std::vector<std::string> env = node_test::program_environment(dir.path(), dir.path() / "events.jsonl");
  node_test::set_variable(env, "OSTREL_BIN", runtime.launcher().string());

  node_test::Launch program({"--background"}, env, dir.path() / "stderr.txt");
  if (!wait_frame(relay, "auth", 60s) || !wait_frame(relay, "inventory_update", 120s)) {
    std::fprintf(stderr, "idle_cost_bench: the node did not connect:\n%s\n",
                 node_test::read_file(dir.path() / "stderr.txt").c_str());
    return 1;
  }
  std::this_thread::sleep_for(10s);  // the page and the web engine settle

  const std::vector<Process> before = tree(program.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<Process> after = tree(program.pid());
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));

  std::printf("idle cost over %.1f s (signed in, connected, window hidden; %zu frames from the node meanwhile)\n",
              wall, relay.frames().size());
  unsigned long long web_rss = 0;
  double web_cpu = 0;
  for (const Process& a : after) {
    unsigned long long ticks_before = 0;
    for (const Process& b : before) {
      if (b.pid == a.pid) ticks_before = b.ticks;
    }
    const double cpu = static_cast<double>(a.ticks - ticks_before) / tick / wall * 100.0;
    const bool node = a.pid == program.pid();
    std::printf("  %-6s %-24s pid %-7d CPU %6.3f %% of one core  RSS %7.1f MiB\n", node ? "node" : "web",
                a.name.c_str(), a.pid, cpu, static_cast<double>(a.rss_kib) / 1024.0);
    if (!node) {
      web_rss += a.rss_kib;
      web_cpu += cpu;
    }
  }
  std::printf("  web engine processes together: CPU %.3f %% of one core, RSS %.1f MiB\n", web_cpu,
              static_cast<double>(web_rss) / 1024.0);
  std::printf("  (CPU resolution: one tick = %.0f ms = %.3f %% over the window)\n", 1000.0 / tick,
              100.0 / tick / wall);
  return 0;
}
