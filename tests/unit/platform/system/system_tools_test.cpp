/*
 * Checks the parsers for Linux system files, the reduction of power supplies to one Power, and the
 * time limit that read_bounded puts on a blocking reader. The parsers get their text as literals,
 * so their results do not depend on the machine, and they answer with an empty optional when a
 * value is absent or malformed. The read_bounded test uses a real blocked reader and depends on
 * its order: block, be refused, release, then read again.
 */
#include "platform/system/system_tools.hpp"

#include "testing/async_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::platform::linux_files {
namespace {

// The first model name line wins and the spaces around its value are trimmed. A value of spaces
// alone counts as missing, not as an empty name.
TEST(LinuxFiles, CpuModel) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor  \nmodel name\t: other\n",
       "AMD EPYC 7763 64-Core Processor"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n", std::nullopt},
      {"model name\t:   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_model(c.text), c.want) << c.text;
}

// Values in kB are returned in bytes, so 16318412 kB becomes 16710053888, while a number without a
// unit is returned as it stands. The Huge line is 2^54 kB, which makes 2^64 bytes, just one more
// than 64 bits can hold, and has to be refused rather than wrap to 0. Keys are matched with their
// case.
TEST(LinuxFiles, Meminfo) {
  const std::string meminfo =
      "MemTotal:       16318412 kB\nMemAvailable:    9876543 kB\nHugePages_Total:       4\n"
      "Odd:                 12 MB\nHuge:  18014398509481984 kB\nBroken:   x kB\n";
  struct Case {
    const char* key;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"MemTotal", 16318412ull * 1024},
      {"MemAvailable", 9876543ull * 1024},
      {"HugePages_Total", 4},
      {"Odd", std::nullopt},   // a unit other than kB
      {"Huge", std::nullopt},  // beyond 64 bits in bytes
      {"Broken", std::nullopt},
      {"Missing", std::nullopt},
      {"memtotal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meminfo(meminfo, c.key), c.want) << c.key;
}

// PRETTY_NAME is preferred; if it is missing, empty or has an unclosed quote, NAME and VERSION_ID
// are joined, and either one will do alone. ID is not used as a name.
TEST(LinuxFiles, OsRelease) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"# comment\nNAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ ok\"\n", "Say \"hi\" \\ ok"},
      {"PRETTY_NAME=\"unclosed\nNAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"\"\nVERSION_ID=3.19\n", "3.19"},
      {"ID=debian\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_release(c.text), c.want) << c.text;
}

// Takes scope last because few cases set it, although it is the third member of PowerSupply. These
// members share one type, so swapped arguments would still compile.
PowerSupply supply(std::string name, std::optional<std::string> type,
                   std::optional<std::string> online = {}, std::optional<std::string> capacity = {},
                   std::optional<std::string> scope = {}) {
  return {std::move(name), std::move(type), std::move(scope), std::move(online),
          std::move(capacity)};
}

TEST(LinuxFiles, PowerFromSupplies) {
  struct Case {
    const char* name;
    std::vector<PowerSupply> supplies;
    // The low_power result follows from this alone: without a profile it is unknown, not false.
    std::optional<std::string> profile;
    std::string source;
    std::optional<double> percent;
    std::optional<bool> low_power;
  };
  const std::vector<Case> cases = {
      {"laptop on mains",
       {supply("AC", "Mains", "1"), supply("BAT0", "Battery", {}, "80")},
       "balanced", "ac", 80.0, false},
      {"laptop on battery",
       {supply("AC", "Mains", "0"), supply("BAT0", "Battery", {}, "33")},
       "low-power", "battery", 33.0, true},
      {"charging over USB-C", {supply("ucsi", "USB", "1"), supply("BAT1", "Battery")}, {}, "ac",
       std::nullopt, std::nullopt},
      {"desktop without supplies", {}, {}, "unknown", std::nullopt, std::nullopt},
      {"only a mouse battery", {supply("hid", "Battery", {}, "10", "Device")}, {}, "unknown",
       std::nullopt, std::nullopt},
      {"unreadable capacity, second battery", 
       {supply("BAT0", "Battery", {}, "n/a"), supply("BAT1", "Battery", {}, "55")}, {}, "battery",
       55.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // An online supply, Mains or USB, makes the source ac even beside a battery. A battery of
    // scope Device belongs to a peripheral and is ignored, and one whose capacity cannot be parsed
    // gives way to the next for the percentage.
    const Power p = power_from(c.supplies, c.profile);
    EXPECT_EQ(p.source, c.source) << c.name;
    EXPECT_EQ(p.battery_percent, c.percent) << c.name;
    EXPECT_EQ(p.low_power_mode, c.low_power) << c.name;
  }
}

}  // namespace
}  // namespace node_lib::platform::linux_files

namespace node_lib::platform {
namespace {

using namespace std::chrono_literals;

TEST(ReadBounded, StuckReaderIsAbandonedAndHoldsOnlyOneThread) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = gate->get_future().share();
  // Holds its own copy of the shared future, since the reader goes on running after read_bounded
  // has given up on it.
  auto stuck = [released] {
    released.wait();
    return std::optional<int>(1);
  };
  auto quick = [] { return std::optional<int>(2); };

  auto first = node_test::run_async(read_bounded(50ms, stuck));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::nullopt) << "a reader past its limit gives nothing";
  // While it still blocks, further reads are refused rather than queued behind it.
  auto second = node_test::run_async(read_bounded(10s, quick));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);

  gate->set_value();
  std::optional<int> later;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The released reader needs a moment to finish, and reads may still be refused until then, so
  // the read is repeated until one gets through.
  while (!later && std::chrono::steady_clock::now() < deadline) {
    // Two optionals are nested here: the outer one is empty if the coroutine did not finish, the
    // inner one if the read gave nothing.
    if (auto r = node_test::run_async(read_bounded(10s, quick))) later = *r;
  }
  EXPECT_EQ(later, 2) << "reads work again once the stuck one has ended";
}

}  // namespace
}  // namespace node_lib::platform
