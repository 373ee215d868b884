// "graph_worker": {...} plays the runtime's graph worker commands ("graph worker execute" and
// "graph worker cancel"), reading "--run-dir" as the runtime does:
//   "record": PATH          appends {"pid","pgid","executable"} (OSTREL_EXECUTABLE, or null) as one line
//   "note": TEXT            appends TEXT as one line to the "signals" file (a cancel command's trace)
//   "signals": PATH         SIGTERM, SIGINT and SIGHUP are each appended there as "TERM"/"INT"/"HUP";
//                           the worker then exits 143, unless "ignore_signals" is true
//   "ignore_signals": true  signals are recorded only; afterwards the waiting worker appends "alive MS"
//                           every 10 ms (MS since it first saw one), so a test sees how long it lived on
//   "run_files": [{"path": REL, "content": TEXT}]   written under the run directory (made first)
//   "events": [TEXT...]     written to stdout, each with a line feed, "event_delay_ms" after each
//   "closed_stdout_file": PATH   after the events, close stdout, then write PATH
//   "wait": true            after the events, sleep until killed (signals as above)
//   "stray_stderr_pid_file": PATH   first leave a process in a session of its own that keeps our
//                           stderr open (stdout closed) for 60 s; write its pid
#include "io.hpp"
#include "members.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake_ostrel {

namespace {

namespace fs = std::filesystem;
namespace json = node_lib::json;

std::string signals_path;  // set before the handlers are installed
volatile sig_atomic_t ignoring = 0;
volatile sig_atomic_t signalled = 0;

// Only async-signal-safe calls: open, write, close.
void on_signal(int sig) {
  const char* name = sig == SIGTERM ? "TERM\n" : sig == SIGINT ? "INT\n" : "HUP\n";
  const int fd = ::open(signals_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t len = 0;
    while (name[len] != '\0') ++len;
    (void)!::write(fd, name, len);
    ::close(fd);
  }
  signalled = 1;
  if (!ignoring) ::_exit(143);
}

std::string option_after(const std::vector<std::string>& args, const std::string& option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return {};
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void graph_worker(json::Value options, const std::vector<std::string>& args) {
  if (auto p = member_text(options, "signals")) {
    signals_path = *p;
    ignoring = member_flag(options, "ignore_signals", false) ? 1 : 0;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    if (auto note = member_text(options, "note")) append_line(*p, *note + "\n");
  }
  if (auto p = member_text(options, "record")) {
    std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"pgid\":" + std::to_string(::getpgrp()) +
                       ",\"executable\":";
    if (const char* exe = std::getenv("OSTREL_EXECUTABLE")) {
      json::append_string(line, exe);
    } else {
      line += "null";
    }
    append_line(*p, line + "}\n");
  }
  if (auto p = member_text(options, "stray_stderr_pid_file")) {
    const pid_t stray = ::fork();
    if (stray == 0) {
      ::setsid();
      const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) ::dup2(null_fd, 1);
      sleep_ms(60'000);
      ::_exit(0);
    }
    write_whole_file(*p, std::to_string(stray));
  }
  const fs::path run_dir = option_after(args, "--run-dir");
  if (auto files = options.find("run_files"); files && files->is_array() && !run_dir.empty()) {
    for (json::Value f : files->elements()) {
      const fs::path target = run_dir / member_text(f, "path").value_or("");
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      write_whole_file(target.string(), member_text(f, "content").value_or(""));
    }
  }
  if (auto events = options.find("events"); events && events->is_array()) {
    const auto delay = member_number(options, "event_delay_ms", 0);
    for (json::Value e : events->elements()) {
      if (e.is_string()) put_fd(1, std::string(e.as_string()) + "\n");
      if (delay > 0) sleep_ms(static_cast<long>(delay));
    }
  }
  if (auto p = member_text(options, "closed_stdout_file")) {
    ::close(1);
    write_whole_file(*p, "closed");
  }
  if (member_flag(options, "wait", false)) {
    std::optional<std::chrono::steady_clock::time_point> since;
    for (;;) {
      sleep_ms(10);
      if (!signalled || signals_path.empty()) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!since) since = now;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
      append_line(signals_path, "alive " + std::to_string(ms) + "\n");
    }
  }
}

}  // namespace fake_ostrel
