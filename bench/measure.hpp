// What the benchmarks share: wall time, this process's peak resident growth, and pairs of runs (the
// node's and a peer tool's) reported as min/median/max of their per-round time ratios.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status, in KiB.
inline std::uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Resets the peak resident size to the current one.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How far the peak resident size rose above `before_kib` since the last reset, in MiB.
inline double peak_growth_mib(std::uint64_t before_kib) {
  const std::uint64_t peak = status_kib("VmHWM");
  return static_cast<double>(peak > before_kib ? peak - before_kib : 0) / 1024.0;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The node's time against a peer's, one pair per round.
class Pair {
 public:
  explicit Pair(std::string what) : what_(std::move(what)) {}

  void add(double ours, double theirs, double ours_peak_mib = 0, double theirs_peak_mib = 0) {
    ours_.push_back(ours);
    theirs_.push_back(theirs);
    ratios_.push_back(theirs > 0 ? ours / theirs : 0);
    ours_peak_ = std::max(ours_peak_, ours_peak_mib);
    theirs_peak_ = std::max(theirs_peak_, theirs_peak_mib);
  }
  bool empty() const { return ratios_.empty(); }

  // "<what>: node/peer time min 0.91 median 0.95 max 1.02 | node 0.41 s, peer 0.43 s (medians) | peak
  // node +3.1 MiB, peer 5.2 MiB"
  void print(const char* ours_name, const char* theirs_name, bool peaks = true) const {
    if (ratios_.empty()) {
      std::printf("%-44s not run\n", what_.c_str());
      return;
    }
    const auto [lo, hi] = std::minmax_element(ratios_.begin(), ratios_.end());
    std::printf("%-44s %s/%s time: min %.2f median %.2f max %.2f | %s %.4f s, %s %.4f s (medians, %zu rounds)",
                what_.c_str(), ours_name, theirs_name, *lo, median(ratios_), *hi, ours_name, median(ours_),
                theirs_name, median(theirs_), ratios_.size());
    if (peaks) std::printf(" | peak %s +%.1f MiB, %s %.1f MiB", ours_name, ours_peak_, theirs_name, theirs_peak_);
    std::printf("\n");
  }

 private:
  std::string what_;
  std::vector<double> ours_, theirs_, ratios_;
  double ours_peak_ = 0;
  double theirs_peak_ = 0;
};

// One timed transfer: wall time, peak memory, and whether it did what it should.
struct Run {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// A peer command (argv, or a shell pipeline through sh -c), timed, with its own peak resident size
// (for a pipeline: the largest of its processes, which wait4 folds in).
inline Run peer(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = seconds_since(start);
  r.peak_mib = static_cast<double>(std::max(usage.ru_maxrss, 0L)) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.ok) std::fprintf(stderr, "peer %s failed\n", args.back().c_str());
  return r;
}

}  // namespace bench
