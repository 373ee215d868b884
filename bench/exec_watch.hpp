// The kernel's own record of each exec on this machine (the process connector), so a benchmark can time
// a child's start at its exec, apart from what the started program does before its first line runs.
// Needs CAP_NET_ADMIN; without it `available()` is false and nothing is recorded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace bench {

class ExecWatch {
 public:
  ExecWatch();
  ~ExecWatch();
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;

  bool available() const { return fd_ >= 0; }
  // CLOCK_MONOTONIC nanoseconds of the last exec of `pid` seen so far.
  std::optional<long long> exec_of(pid_t pid) const;
  // Waits up to about a second for the record of `pid`: the kernel's message can trail the child's start.
  std::optional<long long> wait_exec_of(pid_t pid) const;

 private:
  void read_events();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::map<pid_t, long long> execs_;
  std::thread reader_;
};

}  // namespace bench
