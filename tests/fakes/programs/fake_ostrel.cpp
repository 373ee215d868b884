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
//   "setsid_grandchild_pid_file", "double_forked_grandchild_pid_file": PATH   the same in a session of
//                               its own, or forked by a child that ends at once
//   "grandchild_env": [NAME=VALUE...]   those grandchildren sleep as `sleep 60` with these set
//   "grandchild_keeps_streams": true    those grandchildren keep our stdout and stderr open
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
//   "subject_video": {...}      video prepare-masks and video animate (fake_ostrel/subject_video.cpp)
//   "graph_probe": {...}        the graph worker's description, members replaced (fake_ostrel/graph_probe.cpp)
//   "graph_worker": {...}       graph worker execute / cancel: events, run files, signals (fake_ostrel/graph_worker.cpp)
//   "done_file": PATH           written last, to show the run reached its end
//   "linger_ms": N              then a sleep before the end (the output is there meanwhile)
//   "hang": true                sleep until killed
//   "signal": N                 raise signal N (11 for a crash)
//   "exit": N                   exit code (default 0)
//
// Every run first appends one line {"argv":[...],"pid":N} to the file named by FAKE_OSTREL_LOG.
#include "fake_ostrel/io.hpp"
#include "fake_ostrel/members.hpp"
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
#include <utility>
#include <vector>

void fake_text_command(const std::vector<std::string>& args);
namespace fake_ostrel {
void asr_stream(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/asr_stream.cpp
void media(node_lib::json::Value options, const std::vector<std::string>& args);       // fake_ostrel/media.cpp
void video_session(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/video_session.cpp
void generate_echo(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/generate.cpp
void subject_video(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/subject_video.cpp
void graph_probe(node_lib::json::Value members);  // fake_ostrel/graph_probe.cpp
void graph_worker(node_lib::json::Value options, const std::vector<std::string>& args);  // fake_ostrel/graph_worker.cpp
}

namespace {

namespace json = node_lib::json;
using fake_ostrel::append_line;
using fake_ostrel::member_flag;
using fake_ostrel::member_number;
using fake_ostrel::member_text;
using fake_ostrel::put_fd;
using fake_ostrel::write_whole_file;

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
  append_line(log, line);
}

[[noreturn]] void run(json::Value rule, const std::vector<std::string>& args) {
  if (auto p = member_text(rule, "pid_file")) write_whole_file(*p, std::to_string(::getpid()));
  using fake_programs::Grandchild;
  std::vector<std::string> variables;
  if (auto list = rule.find("grandchild_env"); list && list->is_array()) {
    for (json::Value v : list->elements()) {
      if (v.is_string()) variables.emplace_back(v.as_string());
    }
  }
  const bool keeps_streams = member_flag(rule, "grandchild_keeps_streams", false);
  for (const auto& [name, where] : {std::pair{"grandchild_pid_file", Grandchild::same_group},
                                    std::pair{"setsid_grandchild_pid_file", Grandchild::own_session},
                                    std::pair{"double_forked_grandchild_pid_file", Grandchild::double_forked}}) {
    if (auto p = member_text(rule, name)) {
      const pid_t left = fake_programs::leave_sleeping_grandchild(where, variables, keeps_streams);
      write_whole_file(*p, std::to_string(left));
    }
  }
  if (auto s = member_text(rule, "stdout")) put_fd(1, *s);
  if (auto s = member_text(rule, "stderr")) put_fd(2, *s);
  if (auto n = member_number(rule, "stdout_bytes", 0)) put_fd(1, std::string(n, 'o'));
  if (auto n = member_number(rule, "stderr_bytes", 0)) put_fd(2, std::string(n, 'e'));
  if (auto lines = rule.find("stderr_lines"); lines && lines->is_array()) {
    const auto delay = member_number(rule, "line_delay_ms", 0);
    for (json::Value line : lines->elements()) {
      if (line.is_string()) put_fd(2, std::string(line.as_string()) + "\n");
      if (delay > 0) sleep_ms(delay);
    }
  }
  if (member_flag(rule, "text_echo", false)) fake_text_command(args);
  if (auto m = rule.find("media"); m && m->is_object()) fake_ostrel::media(*m, args);
  fake_ostrel::stream_actions(rule);
  if (auto ms = member_number(rule, "sleep_ms", 0)) sleep_ms(ms);
  if (auto files = rule.find("files"); files && files->is_array()) {
    for (json::Value f : files->elements())
      if (auto p = member_text(f, "path")) write_whole_file(*p, member_text(f, "content").value_or(""));
  }
  if (auto files = rule.find("arg_files"); files && files->is_array()) {
    for (json::Value f : files->elements()) {
      const auto after = member_text(f, "after");
      for (std::size_t i = 0; after && i + 1 < args.size(); ++i)
        if (args[i] == *after) write_whole_file(args[i + 1], member_text(f, "content").value_or(""));
    }
  }
  if (auto a = rule.find("asr_stream"); a && a->is_object()) fake_ostrel::asr_stream(*a, args);
  if (auto v = rule.find("video_session"); v && v->is_object()) fake_ostrel::video_session(*v, args);
  if (auto g = rule.find("generate_echo"); g && g->is_object()) fake_ostrel::generate_echo(*g, args);
  if (auto v = rule.find("subject_video"); v && v->is_object()) fake_ostrel::subject_video(*v, args);
  if (auto g = rule.find("graph_probe"); g && g->is_object()) fake_ostrel::graph_probe(*g);
  if (auto g = rule.find("graph_worker"); g && g->is_object()) fake_ostrel::graph_worker(*g, args);
  if (auto p = member_text(rule, "done_file")) write_whole_file(*p, "done");
  if (auto ms = member_number(rule, "linger_ms", 0)) sleep_ms(ms);
  if (member_flag(rule, "hang", false)) {
    for (;;) ::pause();
  }
  if (auto sig = member_number(rule, "signal", 0)) {
    ::signal(static_cast<int>(sig), SIG_DFL);
    ::raise(static_cast<int>(sig));
  }
  std::_Exit(static_cast<int>(member_number(rule, "exit", 0)));
}

[[noreturn]] void no_rule(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  put_fd(2, "fake ostrel: no rule for: " + joined + "\n");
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
    put_fd(2, "fake ostrel: cannot read the scenario\n");
    return 95;
  }
  auto doc = json::parse(*scenario);
  if (!doc || !doc->root().is_object()) {
    put_fd(2, "fake ostrel: scenario is not a JSON object\n");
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
