/*
 * Gathers facts about the machine, by running a tool with limits or by reading kernel and
 * distribution files below a given root. In linux_files the parsers take text and the readers feed
 * them from disk, so parsing does not depend on the real system. A fact that cannot be read or
 * understood comes back as an empty optional, not as an error. The read counters in detail are
 * shared by the whole process under one mutex.
 */
#include "platform/system/system_tools.hpp"

#include "platform/process/run.hpp"
#include "support/utf8.hpp"
#include "support/plain_text.hpp"
#include "support/trim.hpp"


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>

namespace node_lib::platform {


// The processor, unlike the operating system, is the compiler's to tell: a universal macOS build
// compiles this file once per architecture.
std::string_view build_architecture() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

std::optional<std::string> host_name() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even if
  // gethostname cuts it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !text::decode_utf8(name)) return std::nullopt;
  return name;
}

namespace detail {

std::optional<std::uint32_t> online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell.
  if (n <= 0 || static_cast<unsigned long>(n) > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace detail

// Gives the tool's standard output only if it ran to its end and exited with success. A failed
// start, a run that did not finish and a failing status all look the same to the caller: nothing.
Awaitable<std::optional<std::string>> run_tool(Limits limits, std::string program,
                                               std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.stdin_mode = platform::Stdio::null;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::null;
  // A group of its own, so that a stuck tool is killed together with anything it started.
  cmd.new_process_group = true;
  cmd.kill_on_drop = platform::KillOnDrop::group;
  platform::RunOptions options;
  options.time_limit = limits.time;
  options.max_output = limits.output;
  auto ran = co_await platform::run(std::move(cmd), std::move(options));
  if (!ran) co_return std::nullopt;
  const platform::Output* out = platform::finished(*ran);
  if (!out || !out->status.success()) co_return std::nullopt;
  co_return out->stdout_data;
}

namespace detail {

// One read's state, shared between the side that reads and the side that waits. Both flags change
// only under reads_mutex, so whichever of end_read and abandon_read comes first decides the
// outcome.
struct ReadState {
  bool done = false;
  bool abandoned = false;
};

namespace {
std::mutex reads_mutex;
int abandoned_running = 0;  // guarded by reads_mutex
}  // namespace

// Returns null while an abandoned read is still running, so that stuck reads do not pile up. Reads
// begun earlier may still be abandoned together: with two of them the count is 2, and new reads
// are refused until both have ended.
std::shared_ptr<ReadState> begin_read() {
  std::lock_guard lock(reads_mutex);
  if (abandoned_running > 0) return nullptr;
  return std::make_shared<ReadState>();
}

void end_read(const std::shared_ptr<ReadState>& s) {
  std::lock_guard lock(reads_mutex);
  s->done = true;
  // Only an abandoned read was counted. Call end_read once for each read begun, or the count goes
  // wrong.
  if (s->abandoned) --abandoned_running;
}

void abandon_read(const std::shared_ptr<ReadState>& s) {
  std::lock_guard lock(reads_mutex);
  // A read that has ended will not lower the count again, and one already abandoned is counted, so
  // neither may raise it.
  if (s->done || s->abandoned) return;
  s->abandoned = true;
  ++abandoned_running;
}

}  // namespace detail

namespace linux_files {
namespace {

constexpr std::size_t kMaxFile = 1 << 20;

// A whole file (kernel files report no size, so read to the end), at most kMaxFile bytes.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A file over the limit is a failure, not a shortened text. The sign is tested first, so the
    // cast sees no negative number.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxFile) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_trimmed(const std::filesystem::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  return std::string(text::trim_unicode(text::utf8_lossy(std::move(*text))));
}

// "key : value" lines, the key and the value trimmed.
std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key) {
  // The first matching line wins, as in cpuinfo, where the key repeats for each processor. The
  // result points into `text`, which must outlive it.
  for (const auto line : text::lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::trim_unicode(line.substr(0, colon)) == key) return text::trim_unicode(line.substr(colon + 1));
  }
  return std::nullopt;
}

// A shell-style os-release value: unquoted, or in single or double quotes (backslash escapes
// inside double quotes). Nothing when a quote is not closed.
std::optional<std::string> unquote(std::string_view v) {
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) return std::string(v);
  const char q = v.front();
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    // Whatever follows the closing quote is dropped: `"a"b` gives a.
    if (c == q) return out;
    if (q == '"' && c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_cpu_model(std::string_view cpuinfo) {
  const auto v = keyed_value(cpuinfo, "model name");
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

// "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes. A value without a unit is returned as
// it is, and a unit other than kB gives nothing.
std::optional<std::uint64_t> parse_meminfo(std::string_view meminfo, std::string_view key) {
  const auto v = keyed_value(meminfo, key);
  if (!v) return std::nullopt;
  const auto words = text::split_whitespace(*v);
  if (words.empty() || words.size() > 2) return std::nullopt;
  const auto n = text::parse_u64(words[0]);
  if (!n) return std::nullopt;
  if (words.size() == 1) return n;
  if (words[1] != "kB") return std::nullopt;
  return text::checked_mul(*n, 1024);
}

std::optional<std::string> parse_os_release(std::string_view text) {
  std::optional<std::string> pretty, name, version;
  for (const auto raw : text::lines(text)) {
    const auto line = text::trim_unicode(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq);
    auto value = unquote(line.substr(eq + 1));
    // A line with an unclosed quote or a blank value is skipped as if absent, so the choice below
    // can fall back on another key.
    if (!value) continue;
    std::string trimmed(text::trim_unicode(*value));
    if (trimmed.empty()) continue;
    if (key == "PRETTY_NAME") pretty = std::move(trimmed);
    else if (key == "NAME") name = std::move(trimmed);
    else if (key == "VERSION_ID") version = std::move(trimmed);
  }
  if (pretty) return pretty;
  // NAME=Foo with VERSION_ID=12 gives "Foo 12" when there is no usable PRETTY_NAME.
  if (name && version) return *name + " " + *version;
  if (name) return name;
  return version;
}

// Mains power wins over a battery: a laptop that is plugged in reports "ac" and still gets its
// battery_percent. Without either the source is "unknown".
Power power_from(const std::vector<PowerSupply>& supplies,
                 const std::optional<std::string>& platform_profile) {
  bool on_mains = false;
  bool has_battery = false;
  Power p;
  for (const auto& s : supplies) {
    if (s.scope == "Device") continue;  // a peripheral's battery says nothing about the machine
    const std::string_view type = s.type ? std::string_view(*s.type) : std::string_view();
    if (type == "Battery") {
      has_battery = true;
      // The first battery with a readable capacity is used, so the order of `supplies` matters;
      // later ones are neither added nor averaged.
      if (!p.battery_percent && s.capacity) p.battery_percent = text::parse_f64(*s.capacity);
    } else if ((type == "Mains" || type.starts_with("USB")) && s.online == "1") {
      on_mains = true;
    }
  }
  p.source = on_mains ? "ac" : has_battery ? "battery" : "unknown";
  // Without a profile low_power_mode is left unset here, which keeps "not known" apart from "off".
  if (platform_profile) p.low_power_mode = *platform_profile == "low-power";
  return p;
}

std::optional<std::string> cpu_model(const std::filesystem::path& root) {
  const auto t = read_file(root / "proc/cpuinfo");
  if (!t) return std::nullopt;
  return parse_cpu_model(text::utf8_lossy(*t));
}

std::optional<std::uint64_t> memory_total(const std::filesystem::path& root) {
  const auto t = read_file(root / "proc/meminfo");
  return t ? parse_meminfo(*t, "MemTotal") : std::nullopt;
}

std::optional<std::uint64_t> memory_available(const std::filesystem::path& root) {
  const auto t = read_file(root / "proc/meminfo");
  return t ? parse_meminfo(*t, "MemAvailable") : std::nullopt;
}

std::optional<std::string> os_version(const std::filesystem::path& root) {
  // os-release(5): /etc/os-release, else the vendor's copy.
  auto t = read_file(root / "etc/os-release");
  if (!t) t = read_file(root / "usr/lib/os-release");
  if (!t) return std::nullopt;
  return parse_os_release(text::utf8_lossy(std::move(*t)));
}

std::optional<std::string> load_average(const std::filesystem::path& root) {
  auto t = read_trimmed(root / "proc/loadavg");
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::optional<Power> power(const std::filesystem::path& root) {
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  for (std::filesystem::directory_iterator it(root / "sys/class/power_supply", ec), end;
       !ec && it != end; it.increment(ec)) {
    dirs.push_back(it->path());
  }
  // A missing or unreadable directory gives nothing, while an empty one goes on and yields the
  // source "unknown".
  if (ec) return std::nullopt;
  // Directory order is unspecified. Sorting makes power_from pick the same battery each time, BAT0
  // before BAT1.
  std::sort(dirs.begin(), dirs.end());
  std::vector<PowerSupply> supplies;
  for (const auto& d : dirs) {
    PowerSupply s;
    s.name = d.filename().string();
    // A supply need not have all these files; a missing one leaves its field empty, and power_from
    // copes with that.
    s.type = read_trimmed(d / "type");
    s.scope = read_trimmed(d / "scope");
    s.online = read_trimmed(d / "online");
    s.capacity = read_trimmed(d / "capacity");
    supplies.push_back(std::move(s));
  }
  return power_from(supplies, read_trimmed(root / "sys/firmware/acpi/platform_profile"));
}

}  // namespace linux_files
}  // namespace node_lib::platform
