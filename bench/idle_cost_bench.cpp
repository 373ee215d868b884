// Idle cost of the real program: ostrel-node started with "--background" (as the launch-at-login entry
// starts it), signed in and connected to the fake relay, its full inventory sent. 30 s later its
// footprint: the distinct resident physical pages of the program and all its descendants together
// (its window process and the web engine's processes below it; each page counted once however many
// of them map it, read from /proc/PID/pagemap, which needs root), and over a window of idle seconds
// the CPU time (as % of one core) and resident size of each process. Then the window is shown (a
// second launch: how long until it is mapped, its page's web process runs and the page has painted)
// and hidden again, and the same is reported once the hidden window's end delay has passed. Needs an
// X display and a session bus: bench/run.sh runs it under xvfb-run and dbus-run-session.
// Usage: idle_cost_bench [seconds, default 60] [program, default the built one]
#include <fcntl.h>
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
#include <unordered_set>
#include <vector>


#include "desktop/launch.hpp"
#include "desktop/x11_window.hpp"
#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_relay.hpp"
#include "platform/process/broken_pipes.hpp"
#include "program_setup.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The resident pages of the given processes, counted once each: a library's page or a shared
// memory page that several of them map is one page of the machine's memory. Only the mappings
// with resident pages (smaps) are looked up in the page map.
struct Footprint {
  std::size_t pages = 0;
  bool frames_hidden = false;  // not root: the page map shows no frame numbers
};

Footprint distinct_resident_pages(const std::vector<Process>& processes) {
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  Footprint out;
  std::vector<std::uint64_t> entries(4096);
  for (const Process& p : processes) {
    const std::string dir = "/proc/" + std::to_string(p.pid);
    const int map = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (map < 0) continue;
    std::ifstream smaps(dir + "/smaps");
    std::uint64_t start = 0, end = 0;
    for (std::string line; std::getline(smaps, line);) {
      const auto space = line.find(' ');
      const auto dash = line.find('-');
      if (dash < space) {
        // A mapping's header: "start-end perms offset dev inode path".
        start = std::stoull(line.substr(0, dash), nullptr, 16);
        end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        continue;
      }
      if (!line.starts_with("Rss:") || std::stoull(line.substr(4)) == 0) continue;
      for (std::uint64_t first = start / page; first < end / page;) {
        const std::uint64_t count = std::min<std::uint64_t>(entries.size(), end / page - first);
        const ssize_t got = ::pread(map, entries.data(), count * sizeof(std::uint64_t),
                                    static_cast<off_t>(first * sizeof(std::uint64_t)));
        if (got <= 0) break;
        const auto n = static_cast<std::uint64_t>(got) / sizeof(std::uint64_t);
        for (std::uint64_t k = 0; k < n; ++k) {
          if ((entries[k] & kPresent) == 0) continue;
          const std::uint64_t frame = entries[k] & kFrameMask;
          if (frame == 0) out.frames_hidden = true;
          frames.insert(frame);
        }
        first += n;
      }
    }
    ::close(map);
  }
  out.pages = frames.size();
  return out;
}

double mib_of_pages(std::size_t pages) {
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The footprint now, then each process's CPU over `seconds` of idling and its resident size at the end.
void report(const char* what, int root, int seconds, node_test::FakeRelay& relay) {
  const std::vector<Process> now = tree(root);
  const Footprint footprint = distinct_resident_pages(now);
  const std::size_t frames_before = relay.frames().size();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<Process> after = tree(root);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));

  std::printf("== %s\n", what);
  std::printf("  footprint: %.1f MiB distinct resident pages, the program and its %zu descendants together%s\n",
              mib_of_pages(footprint.pages), now.empty() ? 0 : now.size() - 1,
              footprint.frames_hidden ? " (NOT ROOT: frame numbers hidden, the figure is meaningless)" : "");
  std::printf("  idle over %.1f s (%zu frames from the node meanwhile):\n", wall, relay.frames().size() - frames_before);
  unsigned long long window_rss = 0;
  double window_cpu = 0;
  double node_cpu = 0;
  for (const Process& a : after) {
    unsigned long long ticks_before = 0;
    for (const Process& b : now) {
      if (b.pid == a.pid) ticks_before = b.ticks;
    }
    const double cpu = static_cast<double>(a.ticks - ticks_before) / tick / wall * 100.0;
    const bool node = a.pid == root;
    // The kernel keeps 15 characters of a name: "ostrel-node-run" is the run host.
    const char* role = node                                    ? "node"
                       : a.name.starts_with("ostrel-node-win") ? "window"
                       : a.name.starts_with("ostrel-node-run") ? "host"
                                                               : "web";
    std::printf("  %-6s %-24s pid %-7d CPU %6.3f %% of one core  RSS %7.1f MiB\n", role, a.name.c_str(), a.pid, cpu,
                static_cast<double>(a.rss_kib) / 1024.0);
    if (node) {
      node_cpu = cpu;
    } else {
      window_rss += a.rss_kib;
      window_cpu += cpu;
    }
  }
  std::printf("  the other processes (run host, window, web engine) together: CPU %.3f %% of one core, RSS %.1f MiB\n",
              window_cpu,
              static_cast<double>(window_rss) / 1024.0);
  std::printf("  all together: CPU %.3f %% of one core\n", node_cpu + window_cpu);
  std::printf("  (CPU resolution: one tick = %.0f ms = %.3f %% over the window)\n", 1000.0 / tick,
              100.0 / tick / wall);
  std::fflush(stdout);
}

bool has_web_process(int root) {
  const std::vector<Process> all = tree(root);
  return std::any_of(all.begin(), all.end(), [](const Process& p) { return p.name.starts_with("WebKitWebProc"); });
}

}  // namespace

int main(int argc, char** argv) {
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string executable = argc > 2 ? argv[2] : NODE_PROGRAM;
  // The window process's end delay, and time for it and the web engine's processes to end after it.
  constexpr auto kRelease = 60s + 15s;
  bench::ProgramSetup setup("idle bench", node_test::runtime_scenario("ostrel 9.9.9", R"({"installedModels":[]})"));
  node_test::TempDir& dir = setup.dir;
  node_test::FakeRelay& relay = *setup.relay;
  const std::vector<std::string>& env = setup.env;

  std::printf("program: %s\n", executable.c_str());
  node_test::Launch program({"--background"}, env, dir.path() / "stderr.txt", executable);
  if (!wait_frame(relay, "auth", 60s) || !wait_frame(relay, "inventory_update", 120s)) {
    std::fprintf(stderr, "idle_cost_bench: the node did not connect:\n%s\n",
                 node_test::read_file(dir.path() / "stderr.txt").c_str());
    return 1;
  }
  std::this_thread::sleep_for(30s);  // after its inventory, as a node that has just come online
  report("started with --background, never shown (signed in, connected)", program.pid(), seconds, relay);

  // A second launch shows the window; its page loads; the window is hidden again.
  node_test::X11Display display;
  const auto launched = std::chrono::steady_clock::now();
  {
    node_test::Launch second({}, env, dir.path() / "second-stderr.txt", executable);
    if (second.exit_status() != 0) {
      std::fprintf(stderr, "idle_cost_bench: the second launch failed:\n%s\n",
                   node_test::read_file(dir.path() / "second-stderr.txt").c_str());
      return 1;
    }
  }
  std::optional<unsigned long> window;
  std::optional<std::chrono::steady_clock::time_point> mapped;
  std::optional<std::chrono::steady_clock::time_point> paging;
  std::optional<std::chrono::steady_clock::time_point> painted;
  // Looked at every 5 ms, for the time it takes. The page has painted once its header (the node's
  // state and name, below the menu bar) stands on the plain background.
  while (std::chrono::steady_clock::now() - launched < 60s && !(mapped && paging && painted)) {
    if (!window) window = display.find("ostrel node", program.pid());
    if (!mapped && window && display.viewable(*window)) mapped = std::chrono::steady_clock::now();
    if (!paging && has_web_process(program.pid())) paging = std::chrono::steady_clock::now();
    if (mapped && !painted && display.colours(*window, 20, 40, 300, 50) > 8) painted = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5ms);
  }
  if (!mapped || !paging || !painted) {
    std::fprintf(stderr, "idle_cost_bench: the window or its page did not show\n");
    return 1;
  }
  const auto ms = [&](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - launched).count();
  };
  std::printf("== a second launch shows the window\n  mapped %.0f ms after the launch, its page's web process "
              "running after %.0f ms, the page painted after %.0f ms\n", ms(*mapped), ms(*paging), ms(*painted));
  std::this_thread::sleep_for(10s);  // the page loads, fetches its lists and draws them
  const Footprint shown = distinct_resident_pages(tree(program.pid()));
  std::printf("== window shown by a second launch\n  footprint: %.1f MiB distinct resident pages\n",
              mib_of_pages(shown.pages));
  display.request_close(*window);  // the node runs: only hidden
  if (!node_test::eventually([&] { return !display.viewable(*window); })) {
    std::fprintf(stderr, "idle_cost_bench: the window did not hide\n");
    return 1;
  }
  std::this_thread::sleep_for(kRelease);
  report("hidden again, the end delay passed", program.pid(), seconds, relay);
  return 0;
}
