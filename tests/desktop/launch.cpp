/*
 * Starts the program under test in an environment built here and watches it from outside, through
 * its files, its exit status and /proc. A test takes the list from program_environment, may adjust
 * it with set_variable, and hands it to a Launch, whose pid is what the process lookups take as
 * `program`. Both exit_status and run_page_script wait through eventually, so a program that hangs
 * costs a bounded time. Page scripts and their answers pass as files in one directory.
 */
#include "desktop/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace node_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `done` may run many times, so it must be repeatable; the clock is the steady one, so a change of
// system time does not alter the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the limit: a condition met during the final sleep still counts, and a
  // limit of zero still asks once.
  return done();
}

// A file that is missing or cannot be opened reads as an empty string, which the callers here
// treat as nothing to parse.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each call reads the file again from its start, so the result holds the earlier events too, in
// the order written; no file yet gives an empty list.
std::vector<nlohmann::json> read_events(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    // A line being written while this reads is left for the next look.
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) out.push_back(std::move(event));
  }
  return out;
}

std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown, and end the scan with what was gathered so far.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_file(it->path() / "stat");
    const auto open = text.find('(');
    // A command name may itself hold spaces and brackets, so it runs from the first '(' to the
    // last ')'. For "42 (a) b) S 7 ..." the name is "a) b" and the fields after it start at "S",
    // two characters past the bracket.
    const auto close = text.rfind(')');
    // A process that ended after it was listed leaves no text to read and is skipped here.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    ProcessInfo p{std::atoi(name.c_str()), 0, 0, text.substr(open + 1, close - open - 1)};
    rest >> p.state >> p.ppid;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The child of `program` whose name (cut to the system's 15 bytes) begins `full`.
std::optional<pid_t> child_named(pid_t program, std::string_view full) {
  for (const ProcessInfo& p : processes()) {
    // The comparison runs this way round because the system's name is the shorter one:
    // "ostrel-node-window" shows up as "ostrel-node-win". An empty name would be a prefix of
    // anything, hence the check.
    if (p.ppid == program && p.state != 'Z' && !p.name.empty() && full.starts_with(p.name)) return p.pid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> window_process(pid_t program) { return child_named(program, "ostrel-node-window"); }

std::optional<pid_t> run_host_process(pid_t program) { return child_named(program, "ostrel-node-run-host"); }

std::vector<std::string> children_besides_run_host(pid_t program) {
  const std::optional<pid_t> host = run_host_process(program);
  std::vector<std::string> out;
  for (const ProcessInfo& p : processes()) {
    // With no run host found, `p.pid != host` holds for every pid, so all direct children are
    // listed. Ended but unreaped children are kept as well, and show as state Z.
    if ((p.ppid == program && p.pid != host) || (host && p.ppid == *host)) {
      out.push_back(std::to_string(p.pid) + " " + p.name + " " + p.state);
    }
  }
  return out;
}

std::vector<std::string> program_environment(const fs::path& home, const fs::path& events, bool with_bus) {
  std::vector<std::string> env{
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "TMPDIR=" + home.string(),
      "OSTREL_NODE_TEST_EVENT_LOG=" + events.string(),
      "OSTREL_BIN=/nonexistent/ostrel",
      // Toolkit and fontconfig keep their caches until exit by design.
      "ASAN_OPTIONS=detect_leaks=0",
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "WEBKIT_DISABLE_DMABUF_RENDERER=1",
  };
  // Only these are taken over from the test's own environment, and one that is unset is left out
  // rather than passed as empty.
  for (const char* name :
       {"DISPLAY", "XAUTHORITY", "PATH", "UBSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH", "UBSAN_SYMBOLIZER_PATH"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); with_bus && bus != nullptr) {
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  } else {
    // Also taken when a bus was wanted but the test itself has none.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  }
  return env;
}

void set_variable(std::vector<std::string>& env, std::string_view name, const std::string& value) {
  const std::string prefix = std::string(name) + "=";
  // The '=' is part of the prefix, so setting HOME leaves an entry such as HOME_DIR=x alone.
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + value);
}

// The desktop entry goes below HOME and the defaults list into the directory given as
// XDG_CONFIG_HOME. Each stream is a temporary that closes at the end of its statement, so both
// files are complete on return.
void register_browser(const fs::path& home, const fs::path& program) {
  fs::create_directories(home / ".local" / "share" / "applications");
  std::ofstream(home / ".local" / "share" / "applications" / "test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=test browser\nNoDisplay=true\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
         "x-scheme-handler/https=test-browser.desktop\n";
}

Launch::Launch(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& err,
               std::string program) {
  std::vector<char*> argv;
  argv.push_back(program.data());
  // posix_spawn wants pointers to mutable characters, so the arguments and the environment are
  // copied; the copies must live until the call returns, since argv and envp only point into them.
  std::vector<std::string> a = args;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending lets several launches share one error file without wiping what an earlier one wrote.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid; the destructor relies on this when
  // it signals -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

Launch::~Launch() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // A status already collected by exit_status means the child has been reaped, and a pid can be
  // waited for only once. The kill above is sent in either case, since other members of the group
  // may outlive the program.
  if (!status_) ::waitpid(pid_, nullptr, 0);
}

std::optional<int> Launch::exit_status(std::chrono::milliseconds limit) {
  eventually(
      [this] {
        int status = 0;
        // WNOHANG returns 0 while the program runs, so the poll goes on. The status is kept in
        // status_ because the system hands it out once; later calls answer from there.
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      limit);
  if (!status_) return std::nullopt;
  // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

std::optional<nlohmann::json> run_page_script(const fs::path& dir, const std::string& name, const std::string& body,
                                              std::chrono::milliseconds limit) {
  // An earlier script's answer under the same name is not this one's.
  const fs::path answer = dir / (name + ".json");
  std::error_code ec;
  // Must come before the script is put in place, or a fast new answer could be deleted. With `ec`,
  // a failure to remove does not throw.
  fs::remove(answer, ec);
  // Written under another name first: the hook never starts a half-written script.
  const fs::path part = dir / (name + ".part");
  std::ofstream(part) << body;
  fs::rename(part, dir / (name + ".js"));
  if (!eventually([&] { return fs::exists(answer); }, limit)) return std::nullopt;
  // An answer that is not valid JSON comes back as a discarded value, not as nothing.
  return nlohmann::json::parse(read_file(answer), nullptr, false);
}

}  // namespace node_test
