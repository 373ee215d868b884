/*
 * Sets up a fake runtime on disk and watches the processes it starts. A launcher script passes the
 * scenario and log paths through the environment; the log is later read back as one JSON document
 * per line to recover arguments and pids. The process helpers poll /proc or a pid file until a
 * deadline, and treat a process that vanishes meanwhile as ended.
 */
#include "fakes/fake_ostrel.hpp"

#include "fakes/launcher.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace node_test {

namespace fs = std::filesystem;
namespace json = node_lib::json;


FakeOstrel::FakeOstrel(fs::path dir, std::string name, std::string_view scenario_json)
    : scenario_(dir / (name + ".scenario.json")), log_(dir / (name + ".log")), launcher_(dir / name) {
  fs::create_directories(dir);
  set_scenario(scenario_json);
  install(launcher_);
}

// The launcher holds only the path of this file, so a new scenario needs no new launcher.
void FakeOstrel::set_scenario(std::string_view scenario_json) { write_text(scenario_, scenario_json); }

void FakeOstrel::install(const fs::path& at) const {
  write_launcher(at, fake_program("fake_ostrel"), {{"FAKE_OSTREL_SCENARIO", scenario_}, {"FAKE_OSTREL_LOG", log_}});
}

namespace {
// A missing log counts as no runs. A bad line fails the test but the later lines are still read.
// The parsed document lives for one pass only, so callbacks copy what they keep.
template <class F>
void for_each_run(const fs::path& log, F&& f) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = json::parse(line);
    if (!doc) {
      ADD_FAILURE() << "bad log line: " << line;
      continue;
    }
    f(doc->root());
  }
}
}  // namespace

std::vector<std::vector<std::string>> FakeOstrel::runs() const {
  std::vector<std::vector<std::string>> out;
  for_each_run(log_, [&](json::Value run) {
    std::vector<std::string> argv;
    if (auto a = run.find("argv"))
      for (json::Value v : a->elements()) argv.emplace_back(v.as_string());
    // A run without "argv" still adds an empty list, so positions keep matching the runs; pids()
    // instead skips a run that has no pid.
    out.push_back(std::move(argv));
  });
  return out;
}

std::vector<int> FakeOstrel::pids() const {
  std::vector<int> out;
  for_each_run(log_, [&](json::Value run) {
    if (auto p = run.find("pid")) out.push_back(static_cast<int>(p->as_unsigned()));
  });
  return out;
}

FakeOstrel& PinnedFakeOstrel::pin(const fs::path& dir, std::string_view scenario_json) {
  fake_.emplace(dir, "ostrel", scenario_json);
  // Must follow the emplace, since the path comes from the new fake.
  runtime_ = node_lib::runtime::Runtime::pinned(fake_->launcher());
  return *fake_;
}

// The status text is itself JSON but is embedded as a string value, so it goes through
// append_string like the version line. Only the version line gets a newline added.
std::string runtime_scenario(std::string_view version_line, std::string_view status_stdout) {
  std::string s = "{\"rules\":[{\"args\":[\"--version\"],\"stdout\":";
  json::append_string(s, std::string(version_line) + "\n");
  s += "},{\"args\":[\"status\",\"--json\"],\"stdout\":";
  json::append_string(s, status_stdout);
  s += "}],\"default\":{\"exit\":2,\"stderr\":\"unknown command\\n\"}}";
  return s;
}

namespace {
// 'Z' for a zombie, 0 when the process does not exist. Plain read(2): the process may vanish in
// the middle of the read (ESRCH), which a stream would turn into an exception.
// The fields after the command name in /proc/<pid>/stat ("S 1 1234 ..."); empty when the process
// does not exist.
std::string stat_fields(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // The command name may itself contain spaces and parentheses, so the last ')' ends it: "7 (a) b)
  // S 1 7" gives "S 1 7". The size check below keeps substr in range and the result non-empty.
  const auto close_paren = stat.rfind(')');
  return close_paren == std::string_view::npos || close_paren + 2 >= stat.size() ? std::string()
                                                                                  : std::string(stat.substr(close_paren + 2));
}

char process_state(int pid) {
  const std::string fields = stat_fields(pid);
  return fields.empty() ? 0 : fields[0];
}
}  // namespace

std::vector<int> live_group_members(int group) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    std::istringstream fields(stat_fields(pid));
    char state = 0;
    int parent = 0;
    int pgrp = 0;
    // For "S 1 1234 ..." this reads state S, parent 1 and group 1234. If the process vanished
    // after the listing, the fields are empty, the extraction fails and the pid is skipped.
    if (fields >> state >> parent >> pgrp && state != 'Z' && pgrp == group) out.push_back(pid);
  }
  return out;
}

bool process_ends_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const char s = process_state(pid);
    // Checked before the deadline, so even a zero limit gets one look. A zombie has already exited
    // and stays listed only until its parent reaps it.
    if (s == 0 || s == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int wait_for_pid_file(const fs::path& p, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reopened on each pass, so a file that is created or filled later is noticed. A missing or
    // empty file fails the extraction and leads to another try.
    std::ifstream f(p);
    int pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace node_test
