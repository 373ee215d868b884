// A stand-in for a plugin executable (and for pipx), started by tests through launcher scripts that
// name its scenario and log (tests/fakes/fake_plugin.hpp).
//
// The scenario file named by FAKE_PLUGIN_SCENARIO holds {"rules": [RULE, ...], "default": RULE}. The
// first rule whose "args" matches runs, else "default", else exit 64 with "fake plugin: no rule for:
// <args>" on stderr. "args" matches a prefix of the arguments ("*" matches any one); with "exact": true
// the lengths must be equal too. A missing or unreadable scenario exits 65 (a plugin that is not
// installed yet).
//
// In texts and paths of a rule, "{request_json}", "{output_dir}" and "{run_id}" stand for the argument
// after "--request-json", "--output-dir" and "--run-id" (empty when there is none).
//
// A rule's actions, all optional, in this order:
//   "pid_file": PATH             write our pid
//   "wait_for": PATH             wait until PATH exists (at most 30 s, else exit 96)
//   "grandchild_pid_file": PATH  fork a child in our process group that sleeps 60 s; write its pid
//   "helper": {"pid_file": PATH, "writes": PATH}   fork a child in our process group that ignores
//                                SIGTERM and appends a line to "writes" every 5 ms for 60 s; write its pid
//   "copy_request": PATH         copy the request file to PATH
//   "stdin_file": PATH           write what our standard input is (the target of /proc/self/fd/0)
//   "files": [{"path": PATH, "content": TEXT}]   written whole (through a rename)
//   "dirs": [PATH, ...]          directories made (where a file is expected, say)
//   "stdout" / "stderr": TEXT    written as is
//   "stdout_bytes": N            N spaces on stdout (JSON white space: output that only its size spoils)
//   "sleep_ms": N
//   "hang": true                 sleep until killed
//   "signal": N                  raise signal N
//   "exit": N                    exit code (default 0)
//
// Every run first appends {"argv":[...],"pid":N,"pgid":N} as one line to FAKE_PLUGIN_LOG.
#include "scenario_rule.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace json = node_lib::json;

class Plugin {
 public:
  explicit Plugin(std::vector<std::string> args) : args_(std::move(args)) {
    for (const char* option : {"--request-json", "--output-dir", "--run-id"}) {
      std::string key = option + 2;
      for (char& c : key)
        if (c == '-') c = '_';
      std::string value;
      for (std::size_t i = 0; i + 1 < args_.size(); ++i)
        if (args_[i] == option) value = args_[i + 1];
      places_["{" + key + "}"] = value;
    }
  }

  [[noreturn]] void run_scenario(const char* path) const {
    if (path == nullptr || *path == '\0') fail(65, "fake plugin: no scenario\n");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(65, "fake plugin: not installed\n");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = json::parse(text);
    if (!doc || !doc->root().is_object()) fail(65, "fake plugin: scenario is not a JSON object\n");
    if (auto rules = doc->root().find("rules"); rules && rules->is_array()) {
      for (json::Value rule : rules->elements())
        if (rule.is_object() && fake_programs::rule_matches(rule, args_)) act(rule);
    }
    if (auto fallback = doc->root().find("default"); fallback && fallback->is_object()) act(*fallback);
    std::string joined;
    for (const auto& a : args_) joined += (joined.empty() ? "" : " ") + a;
    fail(64, "fake plugin: no rule for: " + joined + "\n");
  }

  void log(const char* path) const {
    if (path == nullptr || *path == '\0') return;
    std::string line = "{\"argv\":[";
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (i > 0) line += ',';
      json::append_string(line, args_[i]);
    }
    line += "],\"pid\":" + std::to_string(::getpid()) + ",\"pgid\":" + std::to_string(::getpgrp()) + "}\n";
    // One append-mode write per run: probes that run at the same time never mix their lines.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::_Exit(96);
    put(fd, line);
    ::close(fd);
  }

 private:
  static void put(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n <= 0) std::_Exit(99);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  [[noreturn]] static void fail(int code, const std::string& why) {
    put(2, why);
    std::_Exit(code);
  }

  std::string filled(std::string_view text) const {
    std::string out(text);
    for (const auto& [place, value] : places_) {
      for (std::size_t at = out.find(place); at != std::string::npos; at = out.find(place, at + value.size()))
        out.replace(at, place.size(), value);
    }
    return out;
  }

  std::optional<std::string> member(json::Value rule, std::string_view key) const {
    auto v = rule.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return filled(v->as_string());
  }

  static std::uint64_t count(json::Value rule, std::string_view key) {
    auto v = rule.find(key);
    return v && v->kind() == json::Kind::unsigned_integer ? v->as_unsigned() : 0;
  }

  bool matches(json::Value rule) const {
    auto pattern = rule.find("args");
    if (!pattern || !pattern->is_array()) return true;
    std::size_t i = 0;
    for (json::Value p : pattern->elements()) {
      if (i >= args_.size() || !p.is_string()) return false;
      if (p.as_string() != "*" && p.as_string() != args_[i]) return false;
      ++i;
    }
    auto exact = rule.find("exact");
    return !(exact && exact->is_bool() && exact->as_bool()) || i == args_.size();
  }

  // A helper left behind that outlives a SIGTERM and keeps writing at `path` (each write opens the
  // name anew, so a removed directory stops it only while it stays removed).
  static pid_t leave_writing_helper(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::signal(SIGTERM, SIG_IGN);
    ::close(1);
    ::close(2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)::write(fd, "still here\n", 11);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::_Exit(0);
  }

  // Through a temporary sibling, so that a test polling for the file never reads half of it.
  static void save(const std::string& path, std::string_view content) {
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << content;
      if (!out) std::_Exit(97);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) std::_Exit(97);
  }

  [[noreturn]] void act(json::Value rule) const {
    if (auto p = member(rule, "pid_file")) save(*p, std::to_string(::getpid()));
    if (auto p = member(rule, "wait_for")) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (::access(p->c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > limit) std::_Exit(96);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (auto p = member(rule, "grandchild_pid_file")) save(*p, std::to_string(fake_programs::leave_sleeping_grandchild()));
    if (auto helper = rule.find("helper"); helper && helper->is_object()) {
      if (auto p = member(*helper, "pid_file")) save(*p, std::to_string(leave_writing_helper(member(*helper, "writes").value_or(""))));
    }
    if (auto p = member(rule, "copy_request")) {
      std::ifstream in(places_.at("{request_json}"), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      save(*p, content.str());
    }
    if (auto p = member(rule, "stdin_file")) {
      char target[4096];
      const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
      save(*p, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string());
    }
    if (auto files = rule.find("files"); files && files->is_array()) {
      for (json::Value f : files->elements())
        if (auto p = member(f, "path")) save(*p, member(f, "content").value_or(""));
    }
    if (auto dirs = rule.find("dirs"); dirs && dirs->is_array()) {
      for (json::Value d : dirs->elements())
        if (d.is_string() && ::mkdir(filled(d.as_string()).c_str(), 0700) != 0) std::_Exit(97);
    }
    if (auto s = member(rule, "stdout")) put(1, *s);
    if (auto s = member(rule, "stderr")) put(2, *s);
    if (auto n = count(rule, "stdout_bytes")) put(1, std::string(n, ' '));
    if (auto ms = count(rule, "sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (auto hang = rule.find("hang"); hang && hang->is_bool() && hang->as_bool()) {
      for (;;) ::pause();
    }
    if (auto sig = count(rule, "signal")) {
      ::signal(static_cast<int>(sig), SIG_DFL);
      ::raise(static_cast<int>(sig));
    }
    std::_Exit(static_cast<int>(count(rule, "exit")));
  }

  std::vector<std::string> args_;
  std::map<std::string, std::string> places_;
};

}  // namespace

int main(int argc, char** argv) {
  const Plugin plugin(std::vector<std::string>(argv + 1, argv + argc));
  plugin.log(std::getenv("FAKE_PLUGIN_LOG"));
  plugin.run_scenario(std::getenv("FAKE_PLUGIN_SCENARIO"));
}
