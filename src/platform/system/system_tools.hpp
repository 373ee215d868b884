// Where the node learns what the machine is: system tools run as bounded children, and on Linux the
// kernel's and the distribution's own files (/proc, /sys, /etc/os-release) for the same facts.
//
// Every read here is bounded in time: a tool that outlives its limit is killed with its whole
// process group, and a file read that stalls (a battery driver, say) is abandoned. A value that
// cannot be had within the limit is simply absent.
//
// What depends on the operating system (native_source, build_platform, available_processors) lives in
// platform/system/<os>/system_tools_<os>.cpp, the one CMake picks; everything else here is shared.
#pragma once

#include "support/executor.hpp"
#include "support/timer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node_lib::platform {

using async::Awaitable;
using async::Duration;

// Which facts the machine offers: the macOS tools, or the Linux files.
enum class Source { macos_tools, linux_files };

// The source of the operating system the node is built for.
Source native_source();
// The operating system and processor architecture the node is built for ("macos", "linux";
// "aarch64", "x86_64").
std::string_view build_platform();
std::string_view build_architecture();

// The host name; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> host_name();
// Logical processors this process may run on; nothing when the system cannot tell.
std::optional<std::uint32_t> available_processors();

struct Limits {
  // Per tool run or file read. A telemetry sample makes at most five of them one after another,
  // so even with every tool stuck a sample ends well within the 20-second ping period.
  Duration time = std::chrono::seconds(3);
  // More standard output than this makes the run fail; the tools print a few KiB at most.
  std::size_t output = 1 << 20;
};

// Runs `program` (a path, or a bare name looked up on PATH) with `args`, never through a shell:
// standard input closed, standard error discarded, in a process group of its own. Its standard
// output as printed, when it exits with success within the limits; nothing when it cannot start,
// fails, prints too much or runs too long (then it and its group are killed, and reaped).
Awaitable<std::optional<std::string>> run_tool(Limits limits, std::string program,
                                               std::vector<std::string> args);

namespace detail {
// Processors online (the fallback where no affinity mask can be read); nothing when the system cannot
// tell.
std::optional<std::uint32_t> online_processors();

struct ReadState;
// Nothing while an earlier read that outlived its limit still holds a pool thread: a file that
// blocks for good (a wedged battery driver) then costs one thread, not one per probe.
std::shared_ptr<ReadState> begin_read();
void end_read(const std::shared_ptr<ReadState>& s);      // the reader finished
void abandon_read(const std::shared_ptr<ReadState>& s);  // its caller stopped waiting
}  // namespace detail

// Runs `read` (a blocking reader of files, which must own what it uses) on the blocking pool; its
// value, or nothing when it takes longer than `limit` (the reader then runs on to its end unseen)
// or while an earlier abandoned read is still running.
template <typename F>
auto read_bounded(Duration limit, F read) -> Awaitable<decltype(read())> {
  auto state = detail::begin_read();
  if (!state) co_return std::nullopt;
  auto job = [state, read = std::move(read)] {
    auto value = read();
    detail::end_read(state);
    return value;
  };
  auto op = async::run_blocking(std::move(job));
  auto out = co_await async::with_timeout(limit, std::move(op));
  if (!out) {
    detail::abandon_read(state);
    co_return std::nullopt;
  }
  co_return std::move(*out);
}

// The Linux files, relative to a root directory ("/" on the machine, a fake tree in tests). Built on
// every system: callers pick the Source at run time, so both sources are tested on any host.
namespace linux_files {

// "model name" of /proc/cpuinfo.
std::optional<std::string> parse_cpu_model(std::string_view cpuinfo);
// A /proc/meminfo value in bytes ("kB" values times 1024); nothing when missing, unparsable or
// beyond 64 bits.
std::optional<std::uint64_t> parse_meminfo(std::string_view meminfo, std::string_view key);
// The operating system's name and version from os-release: PRETTY_NAME, else NAME and VERSION_ID.
std::optional<std::string> parse_os_release(std::string_view text);

// One entry of /sys/class/power_supply, each attribute trimmed, absent when its file is.
struct PowerSupply {
  std::string name;
  std::optional<std::string> type;      // "Mains", "Battery", "USB", ...
  std::optional<std::string> scope;     // "Device" for a mouse's or headset's battery
  std::optional<std::string> online;    // "1" when a mains supply is connected
  std::optional<std::string> capacity;  // battery charge in percent
};

struct Power {
  std::string source;  // "ac", "battery" or "unknown"
  std::optional<double> battery_percent;
  std::optional<bool> low_power_mode;
};

// Power from the machine's supplies (devices' own batteries ignored) and the ACPI platform profile
// ("low-power" is the low-power mode; nothing when the machine has no profile).
Power power_from(const std::vector<PowerSupply>& supplies,
                 const std::optional<std::string>& platform_profile);

// Blocking readers; all nothing when the file cannot be read.
std::optional<std::string> cpu_model(const std::filesystem::path& root);
std::optional<std::uint64_t> memory_total(const std::filesystem::path& root);
std::optional<std::uint64_t> memory_available(const std::filesystem::path& root);
std::optional<std::string> os_version(const std::filesystem::path& root);
// The text of /proc/loadavg, trimmed.
std::optional<std::string> load_average(const std::filesystem::path& root);
// Nothing when /sys/class/power_supply cannot be listed.
std::optional<Power> power(const std::filesystem::path& root);

}  // namespace linux_files

}  // namespace node_lib::platform
