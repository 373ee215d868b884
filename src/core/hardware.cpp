/*
 * Gathers facts about the machine by reading system files or running command-line tools, then
 * parsing their text into optional values. The two collectors await their probes in sequence,
 * passing each a copy of the options, and fill one record as the answers arrive. A probe first
 * branches on the source: Linux reads go through a time-bounded file reader, other sources through
 * command_output, which turns failed or blank runs into an absent value. The NVIDIA tool is tried
 * on either source. The parsers keep no state, and the unit conversions and page sums check for
 * overflow.
 */
#include "core/hardware.hpp"

#include "support/utf8.hpp"
#include "support/plain_text.hpp"
#include "support/trim.hpp"

#include <cmath>
#include <utility>

namespace node_lib::hardware {

namespace lf = platform::linux_files;
using platform::Source;

namespace {

constexpr std::uint64_t kMiB = 1048576;

// Converts a count of MiB to bytes: " 8192" gives 8589934592. Text that is not a number, or a
// product beyond 64 bits, gives nothing rather than a wrong size.
std::optional<std::uint64_t> mib_to_bytes(std::string_view piece) {
  const auto n = text::parse_u64(text::trim_unicode(piece));
  if (!n) return std::nullopt;
  return text::checked_mul(*n, kMiB);
}

// parse_nvidia_telemetry picks the values by position, so the order of the fields here and the
// indexes there must change together. Without a header the first line is already a GPU, and
// without units each piece is a bare number.
std::vector<std::string> nvidia_telemetry_args() {
  return {"--query-gpu=utilization.gpu,memory.used,memory.total", "--format=csv,noheader,nounits"};
}

// The name comes first and the memory last because parse_nvidia_inventory splits each line at its
// last comma.
std::vector<std::string> nvidia_inventory_args() {
  return {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
}

std::vector<std::string> sysctl_args(std::string name) { return {"-n", std::move(name)}; }

// The lookup may be unset, and calling an empty std::function would throw, so that case counts as
// an unknown processor count.
std::optional<std::uint32_t> processors(const Options& options) {
  return options.logical_processors ? options.logical_processors() : std::nullopt;
}

// One probe's output: a tool's trimmed output, or nothing.
Awaitable<std::optional<std::string>> sysctl_value(Options options, std::string name) {
  auto args = sysctl_args(std::move(name));
  // Copied out before the call: the order in which arguments are initialized is not fixed, so
  // reading the path beside std::move(options) could find it already moved from.
  auto program = options.programs.sysctl;
  co_return co_await command_output(std::move(options), std::move(program), std::move(args));
}

Awaitable<std::optional<std::uint64_t>> available_memory(Options options) {
  if (options.source == Source::linux_files) {
    auto read = [root = options.root] { return lf::memory_available(root); };
    co_return co_await platform::read_bounded(options.limits.time, std::move(read));
  }
  auto program = options.programs.vm_stat;
  std::vector<std::string> none;
  auto out = co_await command_output(std::move(options), std::move(program), std::move(none));
  if (!out) co_return std::nullopt;
  co_return parse_vm_stat(*out);
}

Awaitable<std::optional<std::string>> cpu_model(Options options) {
  if (options.source == Source::linux_files) {
    auto read = [root = options.root] { return lf::cpu_model(root); };
    co_return co_await platform::read_bounded(options.limits.time, std::move(read));
  }
  std::string key = "machdep.cpu.brand_string";
  co_return co_await sysctl_value(std::move(options), std::move(key));
}

Awaitable<std::optional<std::uint64_t>> memory_size(Options options) {
  if (options.source == Source::linux_files) {
    auto read = [root = options.root] { return lf::memory_total(root); };
    co_return co_await platform::read_bounded(options.limits.time, std::move(read));
  }
  std::string key = "hw.memsize";
  auto out = co_await sysctl_value(std::move(options), std::move(key));
  if (!out) co_return std::nullopt;
  co_return text::parse_u64(*out);
}

Awaitable<std::optional<std::string>> os_version(Options options) {
  if (options.source == Source::linux_files) {
    auto read = [root = options.root] { return lf::os_version(root); };
    co_return co_await platform::read_bounded(options.limits.time, std::move(read));
  }
  auto program = options.programs.sw_vers;
  std::vector<std::string> args{"-productVersion"};
  co_return co_await command_output(std::move(options), std::move(program), std::move(args));
}

// The machine's own GPU when no discrete one answers: Metal on a Mac; on other systems the
// processor with the machine's memory, under its own backend name rather than a false "metal".
protocol::AgentAcceleratorInfo integrated_accelerator(const Options& options,
                                                      const protocol::AgentSystemInfo& info) {
  // Decided by the configured source, not by the build platform, so options that point elsewhere
  // also change the backend reported.
  const bool mac = options.source == Source::macos_tools;
  protocol::AgentAcceleratorInfo a;
  a.backend = mac ? "metal" : "cpu";
  a.name = info.cpu_model ? *info.cpu_model : mac ? "Apple Silicon GPU" : "CPU";
  a.memory_total_bytes = info.memory_total_bytes;
  a.index = 0;
  return a;
}

}  // namespace

Awaitable<std::optional<std::string>> command_output(Options options, std::string program,
                                                     std::vector<std::string> args) {
  auto raw = co_await platform::run_tool(options.limits, std::move(program), std::move(args));
  if (!raw) co_return std::nullopt;
  const std::string repaired = text::utf8_lossy(std::move(*raw));
  // A view into repaired, which must therefore outlive it; the return below makes an owned copy.
  const std::string_view trimmed = text::trim_unicode(repaired);
  // Blank output counts as no answer, so a caller that gets a value can rely on it being
  // non-empty.
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

// Fields start absent and are filled only as answers arrive. On the tool path two runs of pmset
// are needed, one for the battery and one for the settings.
Awaitable<PowerState> power_state(Options options) {
  PowerState p;
  if (options.source == Source::linux_files) {
    auto read = [root = options.root] { return lf::power(root); };
    auto power = co_await platform::read_bounded(options.limits.time, std::move(read));
    if (power) {
      p.power_source = std::move(power->source);
      p.battery_percent = power->battery_percent;
      p.low_power_mode = power->low_power_mode;
    }
    co_return p;
  }
  std::vector<std::string> battery_args{"-g", "batt"};
  auto battery =
      co_await command_output(options, options.programs.pmset, std::move(battery_args));
  // When the battery query fails the settings are not asked for either, so low_power_mode stays
  // absent too.
  if (!battery) co_return p;
  // Tested first, so text containing both phrases is reported as "ac".
  if (battery->find("AC Power") != std::string::npos) {
    p.power_source = "ac";
  } else if (battery->find("Battery Power") != std::string::npos) {
    p.power_source = "battery";
  } else {
    // The tool answered but named neither source; an absent power_source means that it gave no
    // answer at all.
    p.power_source = "unknown";
  }
  p.battery_percent = parse_battery_percent(*battery);
  std::vector<std::string> settings_args{"-g"};
  auto settings =
      co_await command_output(options, options.programs.pmset, std::move(settings_args));
  if (settings) p.low_power_mode = parse_low_power_mode(*settings);
  co_return p;
}

// Both sources give the load average as text, so they share one parser, and the result is scaled
// by the processor count.
Awaitable<std::optional<double>> cpu_load_percent(Options options) {
  std::optional<std::string> out;
  if (options.source == Source::linux_files) {
    auto read = [root = options.root] { return lf::load_average(root); };
    out = co_await platform::read_bounded(options.limits.time, std::move(read));
  } else {
    std::string key = "vm.loadavg";
    out = co_await sysctl_value(options, std::move(key));
  }
  if (!out) co_return std::nullopt;
  const auto load = parse_load_average(*out);
  if (!load) co_return std::nullopt;
  co_return load_percent(*load, processors(options));
}

Awaitable<protocol::AgentTelemetry> collect_telemetry(Options options) {
  protocol::AgentTelemetry t;
  auto gpu_args = nvidia_telemetry_args();
  // Options are copied here, not moved, since the later probes still need them.
  auto gpu = co_await command_output(options, options.programs.nvidia_smi, std::move(gpu_args));
  if (gpu) {
    auto g = parse_nvidia_telemetry(*gpu);
    t.accelerator_utilization_percent = g.utilization_percent;
    t.accelerator_memory_used_bytes = g.memory_used_bytes;
    t.accelerator_memory_total_bytes = g.memory_total_bytes;
  }
  auto power = co_await power_state(options);
  t.power_source = std::move(power.power_source);
  t.battery_percent = power.battery_percent;
  t.low_power_mode = power.low_power_mode;
  // Taken between probes: the GPU and power values are from before this time, the CPU load and
  // free memory from after it.
  t.sampled_at = time::format_rfc3339(options.clock ? options.clock() : time::now_utc());
  t.cpu_load_percent = co_await cpu_load_percent(options);
  t.memory_available_bytes = co_await available_memory(options);
  // No probe is made for this value; it is the same in each sample.
  t.thermal_state = "unknown";
  co_return t;
}

// The CPU model and memory size must be filled in before the accelerator step, because the
// fallback accelerator borrows both from the record.
Awaitable<protocol::AgentSystemInfo> collect_system_info(Options options) {
  protocol::AgentSystemInfo info;
  info.cpu_model = co_await cpu_model(options);
  info.memory_total_bytes = co_await memory_size(options);
  info.platform = std::string(platform::build_platform());
  info.architecture = std::string(platform::build_architecture());
  info.os_version = co_await os_version(options);
  info.hostname = options.host_name ? options.host_name() : std::nullopt;
  info.logical_cores = processors(options);
  auto gpu_args = nvidia_inventory_args();
  auto gpus = co_await command_output(options, options.programs.nvidia_smi, std::move(gpu_args));
  if (gpus) info.accelerators = parse_nvidia_inventory(*gpus);
  // Covers a missing tool as well as output without one usable line, so the list has at least one
  // entry.
  if (info.accelerators.empty()) info.accelerators.push_back(integrated_accelerator(options, info));
  co_return info;
}

// For example, a header naming 16384 bytes, then "Pages free: 100." and "Pages inactive: 50.",
// gives 150 * 16384 = 2457600.
std::optional<std::uint64_t> parse_vm_stat(std::string_view text) {
  const auto all = text::lines(text);
  if (all.empty()) return std::nullopt;
  std::optional<std::uint64_t> page_size;
  for (const auto word : text::split_whitespace(all[0])) {
    // The first word of the header that reads as a number is taken as the page size, whatever
    // words surround it.
    page_size = text::parse_u64(text::strip_trailing(word, '.'));
    if (page_size) break;
  }
  if (!page_size) return std::nullopt;
  std::uint64_t pages = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto colon = all[i].find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = text::trim_unicode(all[i].substr(0, colon));
    if (key != "Pages free" && key != "Pages inactive" && key != "Pages purgeable" &&
        key != "Pages speculative") {
      continue;
    }
    const auto n = text::parse_u64(text::strip_trailing(text::trim_unicode(all[i].substr(colon + 1)), '.'));
    // An unreadable count is left out and the rest still summed, so the result may be too low. If
    // no listed key is found the sum is 0, and the result is 0 rather than absent.
    if (!n) continue;
    const auto sum = text::checked_add(pages, *n);
    if (!sum) return std::nullopt;
    pages = *sum;
  }
  return text::checked_mul(*page_size, pages);
}

std::optional<bool> parse_low_power_mode(std::string_view text) {
  for (const auto line : text::lines(text)) {
    const auto words = text::split_whitespace(line);
    // The first matching line decides: "1" is on, any other word is off. Without such a line the
    // setting is unknown, which differs from off.
    if (words.size() >= 2 && words[0] == "lowpowermode") return words[1] == "1";
  }
  return std::nullopt;
}

std::optional<double> parse_battery_percent(std::string_view text) {
  for (const auto raw : text::split_whitespace(text)) {
    // The percentage may be followed directly by a semicolon: "87%;" becomes "87%" and then 87. A
    // word ending in a percent sign that is no number is passed over and the search goes on.
    const auto word = text::strip_trailing(raw, ';');
    if (word.empty() || word.back() != '%') continue;
    if (const auto v = text::parse_f64(word.substr(0, word.size() - 1))) return v;
  }
  return std::nullopt;
}

NvidiaTelemetry parse_nvidia_telemetry(std::string_view text) {
  NvidiaTelemetry t;
  const auto all = text::lines(text);
  if (all.empty()) return t;
  std::vector<std::string_view> pieces;
  // Only the first line is read, so with several GPUs the sample describes the first one listed.
  std::string_view rest = all[0];
  for (;;) {
    const auto comma = rest.find(',');
    // Without a comma find returns npos and substr takes all that is left, so the last piece is
    // stored before the loop ends. At least one piece therefore exists, and pieces[0] below is
    // valid even for an empty line.
    pieces.push_back(text::trim_unicode(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  t.utilization_percent = text::parse_f64(pieces[0]);
  // Each value stands alone: an unreadable or missing piece leaves just its own field absent. "35,
  // 2048, 8192" gives 35 percent, 2147483648 bytes used and 8589934592 in total.
  if (pieces.size() > 1) t.memory_used_bytes = mib_to_bytes(pieces[1]);
  if (pieces.size() > 2) t.memory_total_bytes = mib_to_bytes(pieces[2]);
  return t;
}

std::vector<protocol::AgentAcceleratorInfo> parse_nvidia_inventory(std::string_view text) {
  std::vector<protocol::AgentAcceleratorInfo> out;
  const auto all = text::lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Searched from the end so that a comma inside the name stays part of the name. A line without
    // a comma is skipped, while an unreadable size still yields an entry, with its memory absent.
    const auto comma = all[i].rfind(',');
    if (comma == std::string_view::npos) continue;
    protocol::AgentAcceleratorInfo a;
    a.backend = "cuda";
    a.name = std::string(text::trim_unicode(all[i].substr(0, comma)));
    a.memory_total_bytes = mib_to_bytes(all[i].substr(comma + 1));
    // Output is capped far below 2^32 lines.
    a.index = static_cast<std::uint32_t>(i);
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<double> parse_load_average(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  // With the outer braces gone, the first word is the number even if a brace touched it, as in
  // "{2.50 1.80 1.20}".
  const auto words = text::split_whitespace(text);
  if (words.empty()) return std::nullopt;
  return text::parse_f64(words[0]);
}

std::optional<double> load_percent(double load, std::optional<std::uint32_t> processors) {
  // A NaN would pass both comparisons below and be returned, and a zero count would divide by
  // zero, so both are turned away first.
  if (!processors || *processors == 0 || !std::isfinite(load)) return std::nullopt;
  // A load of 2.5 on 8 processors gives 31.25; a load of 12 gives 150, which is cut to 100.
  const double v = load / static_cast<double>(*processors) * 100.0;
  if (v < 0.0) return 0.0;
  if (v > 100.0) return 100.0;
  return v;
}

}  // namespace node_lib::hardware
