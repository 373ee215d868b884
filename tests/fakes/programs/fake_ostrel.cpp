// A stand-in for the `ostrel` runtime, started by tests through a pinned Runtime (or found by discovery
// through a launcher script, see tests/fakes/fake_ostrel.hpp).
//
// Behaviour comes from the JSON scenario file named by FAKE_OSTREL_SCENARIO:
//   {"rules": [RULE, ...], "default": RULE}
// The first rule whose "args" matches the arguments runs; "default" (or, without one, exit 64 with
// "fake ostrel: no rule for: <args>" on stderr) when none does. Without a scenario every run is the
// default. "args" matches a prefix of the arguments; "*" matches any one argument; with
// "exact": true the lengths must be equal too.
//
// A rule's actions, all optional, in this order:
//   "pid_file": PATH            write our pid
//   "grandchild_pid_file": PATH fork a child that sleeps 60 s (same process group, its stdout and
//                               stderr closed); write its pid
//   "stdout" / "stderr": TEXT   written as is
//   "stdout_bytes" / "stderr_bytes": N   N filler bytes ('o' / 'e')
//   "stderr_lines": [TEXT...]   each with a line feed, "line_delay_ms" (default 0) after each
//   "text_echo": true           "text chat" / "text embed" as the runtime parses them (fake_ostrel/text.cpp)
//   "media": {...}              speech transcribe / diarize / synthesize, vision ocr (fake_ostrel/media.cpp)
//   "sleep_ms": N
//   "files": [{"path": PATH, "content": TEXT}]
//   "arg_files": [{"after": OPTION, "content": TEXT}]   write to the argument that follows OPTION
//   "asr_stream": {...}         streaming transcription on stdin/stdout (fake_ostrel/asr_stream.cpp)
//   "video_session": {...}      the resident video session on stdin/stdout (fake_ostrel/video_session.cpp)
//   "generate_echo": {...}      image, music and video generate as the runtime parses them (fake_ostrel/generate.cpp)
//   "done_file": PATH           written last, to show the run reached its end
//   "hang": true                sleep until killed
//   "signal": N                 raise signal N (11 for a crash)
//   "exit": N                   exit code (default 0)
//
// Every run first appends one line {"argv":[...],"pid":N} to the file named by FAKE_OSTREL_LOG.
#include "fake_ostrel/streams.hpp"
#include "scenario_rule.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

void fake_text_command(const std::vector<std::string>& args);
namespace fake_ostrel {
void asr_stream(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/asr_stream.cpp
void media(node_lib::json::Value options, const std::vector<std::string>& args);       // fake_ostrel/media.cpp
void video_session(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/video_session.cpp
void generate_echo(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/generate.cpp
}

namespace {

namespace json = node_lib::json;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w <= 0) std::_Exit(99);
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

// Through a temporary sibling and a rename, so that a test polling for the file never reads half.
void write_file(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) std::_Exit(97);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) std::_Exit(97);
}

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::optional<std::string> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void log_run(const std::vector<std::string>& args) {
  const char* log = std::getenv("FAKE_OSTREL_LOG");
  if (log == nullptr || *log == '\0') return;
  std::string line = "{\"argv\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ',';
    json::append_string(line, args[i]);
  }
  line += "],\"pid\":" + std::to_string(::getpid()) + "}\n";
  // One append-mode write: runs that overlap never interleave their lines.
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::_Exit(96);
  write_all(fd, line);
  ::close(fd);
}

std::optional<std::string> text(json::Value rule, std::string_view key) {
  auto v = rule.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::uint64_t number(json::Value rule, std::string_view key, std::uint64_t fallback) {
  auto v = rule.find(key);
  if (!v || v->kind() != json::Kind::unsigned_integer) return fallback;
  return v->as_unsigned();
}

bool flag(json::Value rule, std::string_view key) {
  auto v = rule.find(key);
  return v && v->is_bool() && v->as_bool();
}

[[noreturn]] void run(json::Value rule, const std::vector<std::string>& args) {
  if (auto p = text(rule, "pid_file")) write_file(*p, std::to_string(::getpid()));
  if (auto p = text(rule, "grandchild_pid_file")) write_file(*p, std::to_string(fake_programs::leave_sleeping_grandchild()));
  if (auto s = text(rule, "stdout")) write_all(1, *s);
  if (auto s = text(rule, "stderr")) write_all(2, *s);
  if (auto n = number(rule, "stdout_bytes", 0)) write_all(1, std::string(n, 'o'));
  if (auto n = number(rule, "stderr_bytes", 0)) write_all(2, std::string(n, 'e'));
  if (auto lines = rule.find("stderr_lines"); lines && lines->is_array()) {
    const auto delay = number(rule, "line_delay_ms", 0);
    for (json::Value line : lines->elements()) {
      if (line.is_string()) write_all(2, std::string(line.as_string()) + "\n");
      if (delay > 0) sleep_ms(delay);
    }
  }
  if (flag(rule, "text_echo")) fake_text_command(args);
  if (auto m = rule.find("media"); m && m->is_object()) fake_ostrel::media(*m, args);
  fake_ostrel::stream_actions(rule);
  if (auto ms = number(rule, "sleep_ms", 0)) sleep_ms(ms);
  if (auto files = rule.find("files"); files && files->is_array()) {
    for (json::Value f : files->elements())
      if (auto p = text(f, "path")) write_file(*p, text(f, "content").value_or(""));
  }
  if (auto files = rule.find("arg_files"); files && files->is_array()) {
    for (json::Value f : files->elements()) {
      const auto after = text(f, "after");
      for (std::size_t i = 0; after && i + 1 < args.size(); ++i)
        if (args[i] == *after) write_file(args[i + 1], text(f, "content").value_or(""));
    }
  }
  if (auto a = rule.find("asr_stream"); a && a->is_object()) fake_ostrel::asr_stream(*a, args);
  if (auto v = rule.find("video_session"); v && v->is_object()) fake_ostrel::video_session(*v, args);
  if (auto g = rule.find("generate_echo"); g && g->is_object()) fake_ostrel::generate_echo(*g, args);
  if (auto p = text(rule, "done_file")) write_file(*p, "done");
  if (flag(rule, "hang")) {
    for (;;) ::pause();
  }
  if (auto sig = number(rule, "signal", 0)) {
    ::signal(static_cast<int>(sig), SIG_DFL);
    ::raise(static_cast<int>(sig));
  }
  std::_Exit(static_cast<int>(number(rule, "exit", 0)));
}

[[noreturn]] void no_rule(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  write_all(2, "fake ostrel: no rule for: " + joined + "\n");
  std::_Exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  log_run(args);
  const char* scenario_path = std::getenv("FAKE_OSTREL_SCENARIO");
  if (scenario_path == nullptr || *scenario_path == '\0') no_rule(args);
  const auto scenario = read_file(scenario_path);
  if (!scenario) {
    write_all(2, "fake ostrel: cannot read the scenario\n");
    return 95;
  }
  auto doc = json::parse(*scenario);
  if (!doc || !doc->root().is_object()) {
    write_all(2, "fake ostrel: scenario is not a JSON object\n");
    return 95;
  }
  const json::Value root = doc->root();
  if (auto rules = root.find("rules"); rules && rules->is_array()) {
    for (json::Value rule : rules->elements())
      if (rule.is_object() && fake_programs::rule_matches(rule, args)) run(rule, args);
  }
  if (auto fallback = root.find("default"); fallback && fallback->is_object()) run(*fallback, args);
  no_rule(args);
}
