/*
 * Feeds fixed text to the hardware parsers and compares the results with tables of expected
 * values. A case holds a name, the input text and the value wanted, and a loop runs the table with
 * the name printed on failure. Input that yields no value is expected as an empty optional, kept
 * apart from a real zero or false. The cases are independent of each other, and no process or file
 * is involved, so a failure points at the parser alone.
 */
#include "core/hardware.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::hardware {
namespace {

// The GPU texts give memory in MiB while the parsed values are in bytes, so expected sizes are
// multiplied by this.
constexpr std::uint64_t kMiB = 1048576;

// Free, inactive, speculative and purgeable pages count as available: 1000 + 2000 + 40 + 300 =
// 3340. The active and wired figures are large and distinct, so adding either by mistake would
// change the result.
const char* const kVmStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               1000.\n"
    "Pages active:                             7777.\n"
    "Pages inactive:                           2000.\n"
    "Pages speculative:                          40.\n"
    "Pages throttled:                             0.\n"
    "Pages wired down:                         9999.\n"
    "Pages purgeable:                           300.\n";

TEST(ParseVmStat, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // The result is the page sum times the page size, both kept within 64 bits. 18446744073709551615
  // + 1 page overflows the sum, and 2^60 pages of 2^14 bytes overflow the product; both give no
  // value instead of a wrapped one. A page size that does not fit is passed over and the next
  // word, 4096, is used.
  const std::vector<Case> cases = {
      {"four page kinds times the page size", kVmStat, 3340ull * 16384},
      {"empty text", "", std::nullopt},
      {"header without a page size", "Mach Virtual Memory Statistics:\nPages free: 10.\n",
       std::nullopt},
      {"page size ending in a full stop", "page size 4096.\nPages free: 2.\n", 8192},
      {"none of the four lines gives zero", "(page size of 4096 bytes)\nPages active: 5.\n", 0},
      {"a key twice is added twice", "size 10\nPages free: 1.\nPages free: 2.\n", 30},
      {"unparsable value and line without colon skipped",
       "size 10\nPages free: lots.\nPages inactive 7\nPages purgeable: 3.\n", 30},
      {"keys are matched exactly", "size 10\npages free: 1.\nPages Free: 2.\n", 0},
      {"page count overflow", "size 1\nPages free: 18446744073709551615.\nPages inactive: 1.\n",
       std::nullopt},
      {"product overflow", "size 16384\nPages free: 1152921504606846976.\n", std::nullopt},
      {"page size beyond 64 bits",
       "size 18446744073709551616 4096\nPages free: 1.\n", 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_vm_stat(c.text), c.want) << c.name;
  }
}

TEST(ParseLoad, AverageAndPercent) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> cores;
    std::optional<double> want;
  };
  // The percentage is the first load divided by the core count, times 100: 2.50 on 10 cores gives
  // 25. 12.0 on 8 cores would be 150 and is held at 100, and a negative load is held at 0.
  const std::vector<Case> cases = {
      {"braces around three loads", "{ 2.50 1.80 1.20 }", 10, 25.0},
      {"clamped at 100", "{ 12.0 8.0 4.0 }", 8, 100.0},
      {"linux loadavg", "1.00 0.58 0.59 1/467 12345", 4, 25.0},
      {"negative load clamped at 0", "{ -1.5 0 0 }", 4, 0.0},
      {"braces without spaces", "{2.00 1 1}", 4, 50.0},
      {"zero cores", "{ 2.50 1.80 1.20 }", 0, std::nullopt},
      {"unknown cores", "{ 2.50 1.80 1.20 }", std::nullopt, std::nullopt},
      {"first word not a number: later ones not tried", "{ x 1.80 1.20 }", 10, std::nullopt},
      {"only braces", "{ }", 10, std::nullopt},
      {"infinity is not a number", "inf 1 1", 10, std::nullopt},
      {"beyond the double range", "1e999 1 1", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays empty when either step fails, so a text that does not parse and a missing or zero core
    // count are both expected as no value.
    std::optional<double> got;
    if (const auto load = parse_load_average(c.text)) got = load_percent(*load, c.cores);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ParseBatteryPercent, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> want;
  };
  // Semicolons after the percent sign do not belong to the word, so "85%;" gives 85, while the
  // letter in "85%x" does and rules it out. "abc%" ends correctly but is no number, so the search
  // goes on to "7%".
  const std::vector<Case> cases = {
      {"pmset battery report",
       "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t85%; charging; 1:02 "
       "remaining present: true",
       85.0},
      {"several semicolons", "x 42.5%;;; y", 42.5},
      {"first parsable word wins", "abc% 7% 9%", 7.0},
      {"no word ending in percent", "Now drawing from 'Battery Power'", std::nullopt},
      {"percent inside a word is not at its end", "85%x", std::nullopt},
      {"lone percent sign", "%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_battery_percent(c.text), c.want) << c.name;
  }
}

TEST(ParseLowPowerMode, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<bool> want;
  };
  // A line with the key but no value decides nothing and the search goes on, which is why the
  // third line of that case is never reached. Without a deciding line the answer is absent, not
  // off.
  const std::vector<Case> cases = {
      {"on", "System-wide power settings:\n lowpowermode         1\n", true},
      {"off", " lowpowermode 0\n", false},
      {"any other word is off", "lowpowermode yes\n", false},
      {"first deciding line wins", "lowpowermode\nlowpowermode 1\nlowpowermode 0\n", true},
      {"word must be exact", "lowpowermodes 1\nLowPowerMode 1\n", std::nullopt},
      {"no such line", "sleep 1\ndisksleep 10\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_low_power_mode(c.text), c.want) << c.name;
  }
}

TEST(ParseNvidiaTelemetry, Table) {
  struct Case {
    const char* name;
    std::string text;
    NvidiaTelemetry want;
  };
  // The three fields fail separately: one bad or missing piece leaves the others intact.
  // 17592186044416 MiB is 2^44 * 2^20 = 2^64 bytes, one more than 64 bits hold, so that field is
  // absent.
  const std::vector<Case> cases = {
      {"first GPU", "35, 2048, 8192\n", {35.0, 2048 * kMiB, 8192 * kMiB}},
      {"lines after the first ignored", "35, 2048, 8192\n99, 1, 1\n",
       {35.0, 2048 * kMiB, 8192 * kMiB}},
      {"a value that is not a number", "[N/A], 2048, 8192", {std::nullopt, 2048 * kMiB, 8192 * kMiB}},
      {"missing pieces", "12.5", {12.5, std::nullopt, std::nullopt}},
      {"used beyond 64 bits in bytes", "1, 17592186044416, +4",
       {1.0, std::nullopt, 4 * kMiB}},
      {"not clamped", "150, 0, 0", {150.0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_nvidia_telemetry(c.text), c.want) << c.name;
  }
}

protocol::AgentAcceleratorInfo cuda(std::string name, std::optional<std::uint64_t> mem,
                                    std::uint32_t index) {
  return {"cuda", std::move(name), mem, index};
}

TEST(ParseNvidiaInventory, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<protocol::AgentAcceleratorInfo> want;
  };
  // The index counts lines, not accepted GPUs: the line without a comma uses up 0, so the Tesla T4
  // gets 1. Splitting at the last comma keeps commas inside a name. Unparsable or overflowing
  // memory does not drop the GPU, it only leaves its memory absent.
  const std::vector<Case> cases = {
      {"two GPUs",
       "NVIDIA GeForce RTX 4090, 24564\nNVIDIA RTX A6000, 49140\n",
       {cuda("NVIDIA GeForce RTX 4090", 24564 * kMiB, 0), cuda("NVIDIA RTX A6000", 49140 * kMiB, 1)}},
      {"skipped line keeps counting", "No devices were found\nTesla T4, 15360\n",
       {cuda("Tesla T4", 15360 * kMiB, 1)}},
      {"name with commas splits at the last one", "Card, rev 2, 1024",
       {cuda("Card, rev 2", 1024 * kMiB, 0)}},
      {"empty name and unparsable memory", " , [N/A]", {cuda("", std::nullopt, 0)}},
      {"memory overflow", "Big, 17592186044416", {cuda("Big", std::nullopt, 0)}},
      {"nothing usable", "error\n\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_nvidia_inventory(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace node_lib::hardware
