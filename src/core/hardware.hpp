// What the machine is and how loaded it is, for the relay: the system record of the inventory and
// the telemetry sample of each ping. Every probe is best-effort and bounded in time: a tool that is
// missing, fails, hangs or prints something unreadable only leaves its values absent; no collection
// ever fails. Nothing is cached: each call probes again. Runs on the caller's executor; the probes
// of one collection run one after another.
#pragma once

#include "platform/system/system_tools.hpp"
#include "protocol/inventory.hpp"
#include "support/executor.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::hardware {

using async::Awaitable;

// The system tools, by path (or, for nvidia-smi, a bare name looked up on PATH).
struct Programs {
  std::string pmset = "/usr/bin/pmset";
  std::string sysctl = "/usr/sbin/sysctl";
  std::string vm_stat = "/usr/bin/vm_stat";
  std::string sw_vers = "/usr/bin/sw_vers";
  std::string nvidia_smi = "nvidia-smi";
};

// Where the facts come from. The defaults are the machine's own; tests point them elsewhere.
struct Options {
  platform::Source source = platform::native_source();
  Programs programs;
  // Root of the /proc, /sys and /etc files read on Linux.
  std::filesystem::path root = "/";
  platform::Limits limits;
  std::function<std::optional<std::string>()> host_name = platform::host_name;
  std::function<std::optional<std::uint32_t>()> logical_processors =
      platform::available_processors;
  std::function<time::TimePoint()> clock = time::now_utc;
};

struct PowerState {
  std::optional<std::string> power_source;  // "ac", "battery" or "unknown"
  std::optional<double> battery_percent;
  std::optional<bool> low_power_mode;

  friend bool operator==(const PowerState&, const PowerState&) = default;
};

struct NvidiaTelemetry {
  std::optional<double> utilization_percent;
  std::optional<std::uint64_t> memory_used_bytes;
  std::optional<std::uint64_t> memory_total_bytes;

  friend bool operator==(const NvidiaTelemetry&, const NvidiaTelemetry&) = default;
};

// The trimmed standard output of a successful, bounded run, invalid UTF-8 replaced by U+FFFD;
// nothing when the tool cannot start, fails, runs past the limit or prints only blanks.
Awaitable<std::optional<std::string>> command_output(Options options, std::string program,
                                                     std::vector<std::string> args);

Awaitable<protocol::AgentTelemetry> collect_telemetry(Options options = {});
Awaitable<protocol::AgentSystemInfo> collect_system_info(Options options = {});
Awaitable<PowerState> power_state(Options options = {});
Awaitable<std::optional<double>> cpu_load_percent(Options options = {});

// Parsers of the tools' output: pure, any text accepted, unreadable parts absent.
// Free, inactive, purgeable and speculative pages times the header's page size; nothing on overflow.
std::optional<std::uint64_t> parse_vm_stat(std::string_view text);
std::optional<bool> parse_low_power_mode(std::string_view text);
std::optional<double> parse_battery_percent(std::string_view text);
NvidiaTelemetry parse_nvidia_telemetry(std::string_view text);
std::vector<protocol::AgentAcceleratorInfo> parse_nvidia_inventory(std::string_view text);
// The one-minute load of "sysctl -n vm.loadavg" ("{ 2.50 1.80 1.20 }") or /proc/loadavg.
std::optional<double> parse_load_average(std::string_view text);
// Load per logical processor in percent, clamped to 0..100; nothing without a processor count.
std::optional<double> load_percent(double load, std::optional<std::uint32_t> processors);

}  // namespace node_lib::hardware
