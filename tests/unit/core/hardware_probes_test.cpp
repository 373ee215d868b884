// The probes against fake system tools (real child processes) and fake Linux file trees.
#include "core/hardware.hpp"

#include "fakes/fake_tools.hpp"
#include "platform/linux/proc_file.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace node_lib::hardware {
namespace {

using namespace std::chrono_literals;
using node_test::ToolReply;

constexpr std::uint64_t kMiB = 1048576;

// These must equal the probes' arguments word for word, since the fake tool refuses arguments it
// has no reply for.
const std::vector<std::string> kGpuTelemetry = {
    "--query-gpu=utilization.gpu,memory.used,memory.total", "--format=csv,noheader,nounits"};
const std::vector<std::string> kGpuInventory = {"--query-gpu=name,memory.total",
                                                "--format=csv,noheader,nounits"};

// Fake macOS tools in a temporary directory; tools nobody configured do not exist.
class ToolProbes : public node_test::TempDirTest {
 protected:
  ToolProbes() : tools_(dir_ / "bin") {
    // Set explicitly so that the probes ask command-line tools, whatever system the tests run on.
    options_.source = platform::Source::macos_tools;
    const auto missing = (dir_ / "missing").string();
    // One path for each of the five programs. A helper below replaces the path of its own tool, so
    // a test that calls none of them sees a machine without tools.
    options_.programs = {missing, missing, missing, missing, missing};
    // On a loaded machine one start of a fake tool can take longer than the 3 seconds a real one
    // gets; the tests of the cut-off set their own limits.
    options_.limits.time = 20s;
    options_.host_name = [] { return std::optional<std::string>("studio.local"); };
    // Ten cores turn the load of 2.50 used below into 25 percent. The host name and clock are
    // fixed for the same reason: expected values can be written out in full.
    options_.logical_processors = [] { return std::optional<std::uint32_t>(10); };
    // 2026-03-04T05:06:07.250 UTC
    options_.clock = [] {
      return time::TimePoint(std::chrono::seconds(1772600767) + std::chrono::milliseconds(250));
    };
  }

  // Points the option at the fake and registers one reply for one argument list. It may be called
  // again with other arguments, which the power tests need because the probe asks both "-g batt"
  // and "-g".
  void pmset(const std::vector<std::string>& args, const ToolReply& r) {
    options_.programs.pmset = tools_.tool("pmset");
    tools_.on("pmset", args, r);
  }
  void sysctl(const std::string& key, const ToolReply& r) {
    options_.programs.sysctl = tools_.tool("sysctl");
    tools_.on("sysctl", {"-n", key}, r);
  }
  void vm_stat(const ToolReply& r) {
    options_.programs.vm_stat = tools_.tool("vm_stat");
    tools_.on("vm_stat", {}, r);
  }
  void sw_vers(const ToolReply& r) {
    options_.programs.sw_vers = tools_.tool("sw_vers");
    tools_.on("sw_vers", {"-productVersion"}, r);
  }
  void nvidia(const std::vector<std::string>& args, const ToolReply& r) {
    options_.programs.nvidia_smi = tools_.tool("nvidia-smi");
    tools_.on("nvidia-smi", args, r);
  }

  std::optional<std::string> output(const std::string& program, std::vector<std::string> args) {
    auto r = node_test::run_async(command_output(options_, program, std::move(args)));
    // A coroutine that did not finish gives a text of its own, so a test that expects no output
    // cannot pass merely because the command hung.
    return r ? *r : std::optional<std::string>("<did not finish>");
  }

  // Built from dir_, which belongs to the base class and so exists before this member is
  // initialised.
  node_test::FakeTools tools_;
  Options options_;
};

TEST_F(ToolProbes, CommandOutput) {
  const auto tool = tools_.tool("t");
  struct Case {
    const char* name;
    ToolReply reply;
    std::optional<std::string> want;
  };
  // A reply lists the output, the exit code, a delay in milliseconds, the text for standard error
  // and whether a child is left behind; omitted ones keep their defaults. In the last case the
  // byte 0xff is never valid in UTF-8 and becomes the three bytes of U+FFFD. The literal is split
  // there because "b" would otherwise be read as another hexadecimal digit.
  const std::vector<Case> cases = {
      {"trimmed output", {"  14.4.1 \n\n"}, "14.4.1"},
      {"non-zero exit with output", {"printed anyway\n", 1}, std::nullopt},
      {"only blanks", {" \n\t \n"}, std::nullopt},
      {"standard error discarded", {"out\n", 0, 0, "noise on stderr\n"}, "out"},
      {"invalid UTF-8 replaced", {"a\xff" "b\n"}, "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    // The same tool and arguments are registered for each case, so the new reply has to replace
    // the previous one.
    tools_.on("t", {"x"}, c.reply);
    EXPECT_EQ(output(tool, {"x"}), c.want) << c.name;
  }
  EXPECT_EQ(output((dir_ / "no-such-tool").string(), {}), std::nullopt) << "missing program";
  EXPECT_EQ(output(tool, {"unexpected"}), std::nullopt) << "the fake refuses other arguments";
}

// True once the process no longer runs (gone, or a zombie left for whoever adopted it).
bool gone_within(int pid, std::chrono::milliseconds limit) {
  // A steady clock, so a change of the system time can neither shorten nor stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A stat file that cannot be read becomes an empty text, which has no closing parenthesis and
    // therefore counts as gone.
    const std::string stat = platform::read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is searched for. The state letter follows two characters later: in "12 (hang) S 1"
    // the S. Z marks a zombie, which has ended and only waits to be reaped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ToolProbes, HungToolIsCutOffAndKilled) {
  // Short enough to keep the test quick, and far enough from the tool's 60 seconds that the two
  // cannot be confused even on a slow machine.
  options_.limits.time = 1s;
  const auto tool = tools_.tool("hang");
  tools_.on("hang", {"-g"}, {"partial output\n", 0, 60'000});
  const auto started = std::chrono::steady_clock::now();
  // The tool has text to print before it hangs, yet the result is absent: output cut off by the
  // limit is not passed on as if it were complete.
  EXPECT_EQ(output(tool, {"-g"}), std::nullopt);
  // Well below the tool's 60 seconds: the limit cut it off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const int pid = tools_.last_pid("hang");
  // The kill can be checked only if the fake recorded its pid, which it may not have managed
  // within the one second limit.
  if (pid > 0) {
    EXPECT_TRUE(gone_within(pid, 10s)) << "the hung tool was not killed and reaped";
  }
}

TEST_F(ToolProbes, ChildLeftHoldingTheOutputIsKilledWithTheTool) {
  options_.limits.time = 2s;
  const auto tool = tools_.tool("forks");
  // The last field makes the tool leave a child of its own behind. The child inherits the output,
  // and a reader sees its end only when the last holder closes it, so the tool's own exit is not
  // enough to finish the command.
  tools_.on("forks", {}, {"early\n", 0, 0, "", true});
  // The tool exits at once, but its child keeps the output open past the limit.
  EXPECT_EQ(output(tool, {}), std::nullopt);
  // Killing the tool alone would leave this process running, so its pid is followed separately.
  const int pid = tools_.last_grandchild_pid("forks");
  if (pid == 0) GTEST_SKIP() << "the tool did not get as far as forking within the limit";
  EXPECT_TRUE(gone_within(pid, 10s)) << "the tool's own child outlived it";
}

TEST_F(ToolProbes, OutputBeyondTheCapIsAbsent) {
  // 64 characters against a cap of 16: the result is absent, not the first 16 characters, because
  // a cut text could still parse to a wrong value.
  options_.limits.output = 16;
  const auto tool = tools_.tool("chatty");
  tools_.on("chatty", {}, {std::string(64, 'x')});
  EXPECT_EQ(output(tool, {}), std::nullopt);
  // Output exactly as long as the cap is still accepted, so the cap is inclusive.
  options_.limits.output = 64;
  EXPECT_EQ(output(tool, {}), std::string(64, 'x'));
}

TEST_F(ToolProbes, TelemetryFromEveryTool) {
  nvidia(kGpuTelemetry, {"35, 2048, 8192\n"});
  pmset({"-g", "batt"}, {"Now drawing from 'AC Power'\n -InternalBattery-0\t85%; charged;\n"});
  pmset({"-g"}, {"System-wide power settings:\n lowpowermode 1\n"});
  sysctl("vm.loadavg", {"{ 2.50 1.80 1.20 }\n"});
  vm_stat({"Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free: 1000.\n"
           "Pages inactive: 2000.\nPages purgeable: 300.\nPages speculative: 40.\n"});
  const auto t = node_test::run_async(collect_telemetry(options_));
  ASSERT_TRUE(t);
  protocol::AgentTelemetry want;
  // The 250 milliseconds of the fixed clock appear as a fraction. A time on a whole second is
  // written without one, as the Linux test below expects.
  want.sampled_at = "2026-03-04T05:06:07.250+00:00";
  want.cpu_load_percent = 25.0;
  // The four page kinds add up to 1000 + 2000 + 300 + 40 = 3340 pages.
  want.memory_available_bytes = 3340ull * 16384;
  want.accelerator_utilization_percent = 35.0;
  want.accelerator_memory_used_bytes = 2048 * kMiB;
  want.accelerator_memory_total_bytes = 8192 * kMiB;
  want.power_source = "ac";
  want.battery_percent = 85.0;
  want.low_power_mode = true;
  // Stays "unknown" although every tool answered; no probe here supplies a thermal state.
  want.thermal_state = "unknown";
  EXPECT_EQ(*t, want);
  // The calls are compared in sequence, so changing the order of the probes fails here even when
  // the values stay right. The fake records a call without arguments as "none".
  const std::vector<std::string> order = {
      "nvidia-smi " + kGpuTelemetry[0] + " " + kGpuTelemetry[1], "pmset -g batt", "pmset -g",
      "sysctl -n vm.loadavg", "vm_stat none"};
  EXPECT_EQ(tools_.calls(), order);
}

TEST_F(ToolProbes, TelemetryWithEveryToolFailing) {
  // The text is the one that parses in the test above, so the exit code alone must discard it. The
  // battery reply on the next line works the same way.
  nvidia(kGpuTelemetry, {"35, 2048, 8192\n", 9});
  pmset({"-g", "batt"}, {"Now drawing from 'AC Power' 85%\n", 1});
  // If the probe did ask for the settings, this reply would turn low power mode on and the
  // comparison below would fail.
  pmset({"-g"}, {"lowpowermode 1\n"});
  sysctl("vm.loadavg", {"   \n"});
  // vm_stat does not exist at all.
  const auto t = node_test::run_async(collect_telemetry(options_));
  ASSERT_TRUE(t);
  // Fields left alone are absent. A failed tool costs its own values and not the whole telemetry,
  // which still carries its time.
  protocol::AgentTelemetry want;
  want.sampled_at = "2026-03-04T05:06:07.250+00:00";
  want.thermal_state = "unknown";
  EXPECT_EQ(*t, want);
  // A failed battery probe skips the power settings.
  for (const auto& call : tools_.calls()) EXPECT_NE(call, "pmset -g");
}

TEST_F(ToolProbes, PowerSourceTexts) {
  struct Case {
    const char* name;
    std::string battery;
    PowerState want;
  };
  // A battery report that was read but names neither source gives "unknown", while a failed report
  // leaves the source absent. When both texts occur, the AC text decides. The percentage is looked
  // for independently of the source.
  const std::vector<Case> cases = {
      {"battery", "Now drawing from 'Battery Power'\n -InternalBattery-0 41%; discharging;",
       {"battery", 41.0, false}},
      {"neither text, no percent", "Now drawing from 'UPS Power'", {"unknown", std::nullopt, false}},
      {"AC wins over battery", "'AC Power' 'Battery Power' 100%", {"ac", 100.0, false}},
  };
  pmset({"-g"}, {"lowpowermode 0\n"});
  for (const auto& c : cases) {
    pmset({"-g", "batt"}, {c.battery});
    const auto p = node_test::run_async(power_state(options_));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want) << c.name;
  }
}

TEST_F(ToolProbes, SystemInfoWithNvidiaGpus) {
  sysctl("machdep.cpu.brand_string", {"Intel(R) Xeon(R) W-2245 CPU @ 3.90GHz\n"});
  // The leading plus sign is accepted; the number is 64 GiB in bytes.
  sysctl("hw.memsize", {"+68719476736\n"});
  sw_vers({"14.4.1\n"});
  // The first line has no comma and is skipped but still counted, so the GPU on the second line is
  // expected with index 1.
  nvidia(kGpuInventory, {"No devices were found\nNVIDIA RTX A6000, 49140\n"});
  const auto info = node_test::run_async(collect_system_info(options_));
  ASSERT_TRUE(info);
  protocol::AgentSystemInfo want;
  want.platform = std::string(platform::build_platform());
  want.architecture = std::string(platform::build_architecture());
  want.os_version = "14.4.1";
  want.hostname = "studio.local";
  want.cpu_model = "Intel(R) Xeon(R) W-2245 CPU @ 3.90GHz";
  want.logical_cores = 10;
  want.memory_total_bytes = 68719476736;
  // Once an NVIDIA GPU is found, no entry for an integrated GPU is added beside it.
  want.accelerators = {{"cuda", "NVIDIA RTX A6000", 49140 * kMiB, 1}};
  EXPECT_EQ(*info, want);
  const std::vector<std::string> order = {
      "sysctl -n machdep.cpu.brand_string", "sysctl -n hw.memsize", "sw_vers -productVersion",
      "nvidia-smi " + kGpuInventory[0] + " " + kGpuInventory[1]};
  EXPECT_EQ(tools_.calls(), order);
}

TEST_F(ToolProbes, IntegratedGpuFallback) {
  struct Case {
    const char* name;
    std::optional<ToolReply> brand;
    std::optional<ToolReply> memsize;
    std::optional<ToolReply> gpus;
    protocol::AgentAcceleratorInfo want;
  };
  // The fallback takes its name from the CPU model, or a fixed one when that is unknown, and its
  // memory from the machine. 18446744073709551616 is 2^64, one too large, so the memory is absent
  // but the entry stays. In the last case "x, 1" would parse as a GPU; only the exit code 6 rules
  // it out.
  const std::vector<Case> cases = {
      {"named after the CPU, with the machine's memory", ToolReply{"Apple M2 Max\n"},
       ToolReply{"34359738368\n"}, std::nullopt, {"metal", "Apple M2 Max", 34359738368ull, 0}},
      {"no CPU model, memory beyond 64 bits", ToolReply{"", 1},
       ToolReply{"18446744073709551616\n"}, ToolReply{"garbage without commas\n"},
       {"metal", "Apple Silicon GPU", std::nullopt, 0}},
      {"nvidia-smi failing", ToolReply{"Apple M1\n"}, std::nullopt, ToolReply{"x, 1\n", 6},
       {"metal", "Apple M1", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    // The helpers leave their programs configured after a case, and a case without GPU output must
    // find no nvidia-smi at all.
    options_.programs.sysctl = options_.programs.nvidia_smi = (dir_ / "missing").string();
    if (c.brand) sysctl("machdep.cpu.brand_string", *c.brand);
    if (c.memsize) sysctl("hw.memsize", *c.memsize);
    if (c.gpus) nvidia(kGpuInventory, *c.gpus);
    const auto info = node_test::run_async(collect_system_info(options_));
    ASSERT_TRUE(info) << c.name;
    ASSERT_EQ(info->accelerators.size(), 1u) << c.name;
    EXPECT_EQ(info->accelerators[0], c.want) << c.name;
  }
}

// A fake Linux machine: /proc, /sys and /etc files under a temporary root.
class LinuxProbes : public node_test::TempDirTest {
 protected:
  LinuxProbes() {
    options_.source = platform::Source::linux_files;
    // Paths such as /proc/loadavg are looked up below this directory, so the files of the real
    // machine play no part.
    options_.root = dir_.path();
    options_.programs.nvidia_smi = (dir_ / "missing").string();
    // Eight cores turn the load of 2.00 in proc/loadavg into 25 percent.
    options_.logical_processors = [] { return std::optional<std::uint32_t>(8); };
    options_.host_name = [] { return std::optional<std::string>("box"); };
    options_.clock = [] { return time::TimePoint(std::chrono::seconds(1772600767)); };
    // Three supplies: the mains adapter, the machine's battery and the battery of a wireless
    // device. The probe has to tell the last two apart, as both have the type Battery.
    for (const char* d : {"proc", "etc", "sys/class/power_supply/AC", "sys/class/power_supply/BAT0",
                          "sys/class/power_supply/hidpp_battery_0", "sys/firmware/acpi"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    file("proc/cpuinfo",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8550U CPU "
         "@ 1.80GHz\n\nprocessor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz\n");
    // MemFree and MemAvailable differ, so a probe that read the wrong one would be noticed.
    file("proc/meminfo",
         "MemTotal:       16318412 kB\nMemFree:         1234567 kB\nMemAvailable:    9876543 kB\n");
    file("proc/loadavg", "2.00 1.50 1.00 2/815 40211\n");
    file("etc/os-release",
         "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
         "(bookworm)\"\nID=debian\n");
    file("sys/class/power_supply/AC/type", "Mains\n");
    // The adapter exists but is not online, which makes the battery the expected source.
    file("sys/class/power_supply/AC/online", "0\n");
    file("sys/class/power_supply/BAT0/type", "Battery\n");
    file("sys/class/power_supply/BAT0/capacity", "67\n");
    file("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
    // The scope is what sets this battery apart. Its capacity of 5 differs from BAT0's 67, so
    // picking the wrong one shows in the result.
    file("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
    file("sys/class/power_supply/hidpp_battery_0/capacity", "5\n");
    // This profile is what the expected low power mode of true comes from.
    file("sys/firmware/acpi/platform_profile", "low-power\n");
  }
  void file(const char* rel, std::string_view text) { node_test::write_text(dir_ / rel, text); }

  Options options_;
};

TEST_F(LinuxProbes, SystemInfoFromFiles) {
  const auto info = node_test::run_async(collect_system_info(options_));
  ASSERT_TRUE(info);
  protocol::AgentSystemInfo want;
  want.platform = std::string(platform::build_platform());
  want.architecture = std::string(platform::build_architecture());
  // Taken from PRETTY_NAME with its quotes removed, not from NAME or VERSION_ID, which hold other
  // texts.
  want.os_version = "Debian GNU/Linux 12 (bookworm)";
  want.hostname = "box";
  want.cpu_model = "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz";
  want.logical_cores = 8;
  // The kernel's "kB" means 1024 bytes, hence the factor.
  want.memory_total_bytes = 16318412ull * 1024;
  // No NVIDIA GPU and no Metal: the processor with the machine's memory.
  want.accelerators = {{"cpu", *want.cpu_model, want.memory_total_bytes, 0}};
  EXPECT_EQ(*info, want);
}

TEST_F(LinuxProbes, TelemetryFromFiles) {
  const auto t = node_test::run_async(collect_telemetry(options_));
  ASSERT_TRUE(t);
  protocol::AgentTelemetry want;
  // The clock stands on a whole second here, so no fraction is written.
  want.sampled_at = "2026-03-04T05:06:07+00:00";
  want.cpu_load_percent = 25.0;
  want.memory_available_bytes = 9876543ull * 1024;
  // The mouse's battery (scope Device) is not the machine's.
  want.power_source = "battery";
  want.battery_percent = 67.0;
  want.low_power_mode = true;
  want.thermal_state = "unknown";
  EXPECT_EQ(*t, want);
}

TEST_F(LinuxProbes, MissingFilesLeaveValuesAbsent) {
  // Removing the trees makes each read fail, and the probes still have to finish and return a
  // result with gaps instead of an error.
  std::filesystem::remove_all(dir_ / "proc");
  std::filesystem::remove_all(dir_ / "sys");
  std::filesystem::remove_all(dir_ / "etc");
  options_.logical_processors = [] { return std::optional<std::uint32_t>(); };
  const auto t = node_test::run_async(collect_telemetry(options_));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cpu_load_percent, std::nullopt);
  EXPECT_EQ(t->memory_available_bytes, std::nullopt);
  EXPECT_EQ(t->power_source, std::nullopt);
  EXPECT_EQ(t->low_power_mode, std::nullopt);
  const auto info = node_test::run_async(collect_system_info(options_));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->os_version, std::nullopt);
  EXPECT_EQ(info->memory_total_bytes, std::nullopt);
  EXPECT_EQ(info->logical_cores, std::nullopt);
  // Even with nothing known there is one accelerator, the processor, under the plain name "CPU"
  // because no model could be read.
  ASSERT_EQ(info->accelerators.size(), 1u);
  EXPECT_EQ(info->accelerators[0].name, "CPU");
}

TEST_F(LinuxProbes, NvidiaSmiStillAsked) {
  // Local to this test, because the fixture leaves nvidia-smi missing for the others. The source
  // stays Linux files, so the tool is asked in addition to them.
  node_test::FakeTools tools(dir_ / "bin");
  options_.programs.nvidia_smi = tools.tool("nvidia-smi");
  tools.on("nvidia-smi", kGpuInventory, {"NVIDIA L4, 23034\n"});
  tools.on("nvidia-smi", kGpuTelemetry, {"7, 100, 23034\n"});
  const auto info = node_test::run_async(collect_system_info(options_));
  ASSERT_TRUE(info);
  // The GPU replaces the processor entry; the list does not hold both.
  const std::vector<protocol::AgentAcceleratorInfo> gpus = {{"cuda", "NVIDIA L4", 23034 * kMiB, 0}};
  EXPECT_EQ(info->accelerators, gpus);
  const auto t = node_test::run_async(collect_telemetry(options_));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->accelerator_utilization_percent, 7.0);
  EXPECT_EQ(t->accelerator_memory_used_bytes, 100 * kMiB);
}

// The real machine: only presence and plausibility, nothing machine-specific.
TEST(MachineProbes, ThisMachineIsDescribed) {
  const auto info = node_test::run_async(collect_system_info());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->platform, platform::build_platform());
  ASSERT_TRUE(info->logical_cores);
  EXPECT_GE(*info->logical_cores, 1u);
  ASSERT_TRUE(info->memory_total_bytes);
  // A low floor that only catches a value in the wrong unit or close to zero.
  EXPECT_GT(*info->memory_total_bytes, 64ull * kMiB);
  EXPECT_TRUE(info->hostname && !info->hostname->empty());
  EXPECT_TRUE(info->os_version && !info->os_version->empty());
  EXPECT_FALSE(info->accelerators.empty());

  const auto t = node_test::run_async(collect_telemetry());
  ASSERT_TRUE(t);
  EXPECT_TRUE(time::parse_rfc3339(t->sampled_at)) << t->sampled_at;
  EXPECT_TRUE(t->sampled_at.ends_with("+00:00")) << t->sampled_at;
  ASSERT_TRUE(t->cpu_load_percent);
  EXPECT_GE(*t->cpu_load_percent, 0.0);
  EXPECT_LE(*t->cpu_load_percent, 100.0);
  ASSERT_TRUE(t->memory_available_bytes);
  // The two figures come from separate probes, but available memory cannot exceed the total at
  // either moment.
  EXPECT_LE(*t->memory_available_bytes, *info->memory_total_bytes);
  // A machine without a readable power supply, such as a container, may leave this absent, so only
  // a value that is present is checked.
  if (t->power_source) {
    EXPECT_TRUE(*t->power_source == "ac" || *t->power_source == "battery" ||
                *t->power_source == "unknown")
        << *t->power_source;
  }
  EXPECT_EQ(t->thermal_state, "unknown");
}

}  // namespace
}  // namespace node_lib::hardware
