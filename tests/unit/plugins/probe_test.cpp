// Probing plugin executables (real children of the fake plugin) and discovering them all.
#include "plugins/probe.hpp"

#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_plugin.hpp"
#include "plugins/native_video.hpp"
#include "support/race.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace node_lib::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node_test::FakeManifest;
using node_test::FakePlugin;
using node_test::json_string;
using node_test::manifest_text;
using node_test::plugin_scenario;

// The Blender commands alternate with the others, so the health rule has to pick them out by name
// and keep the order of the rest: shot-kit, style-lock.
const std::vector<std::string> kFabletCommands{"shot-kit", "solve-set-lighting", "style-lock", "render-set-plate"};

// Must stay below kFabletCommands: globals in one source file are initialised from top to bottom,
// and this one reads that list. The blender capability also sits between two that must survive.
const std::string kFabletManifest =
    manifest_text({"ostrel-fablet-tools", kFabletCommands, "2.0", {"usd", "blender", "audio"}});

// Another check comes first, so a reader of the report has to look for the entry named blender
// instead of taking the first one.
std::string doctor(bool blender_ok) {
  return std::string(R"({"checks":[{"name":"python","ok":true},{"name":"blender","ok":)") +
         (blender_ok ? "true" : "false") + "}]}";
}

// Tests either probe one executable directly or run the whole discovery over a registry file. The
// fakes are real child processes, so exit codes, signals, time limits and kills are exercised for
// real.
class Probe : public node_test::TempDirTest {
 protected:
  // A fake plugin installed at `dir_`/bin/`file_name`.
  fs::path plugin(const std::string& file_name, std::string_view scenario) {
    // The count is read before the fake is added and keeps the state of fakes with equal file
    // names apart: the first ostrel-vfx-tools gets the name ostrel-vfx-tools0.
    fakes_.push_back(std::make_unique<FakePlugin>(dir_ / "state", file_name + std::to_string(fakes_.size()), scenario));
    // By now the list has grown, so that first fake is installed in bin1. A directory of its own
    // lets a loop reuse one file name for every case.
    return fakes_.back()->install(dir_ / ("bin" + std::to_string(fakes_.size())) / file_name);
  }
  // Needs an earlier plugin() call; back() on an empty vector is undefined.
  FakePlugin& last() { return *fakes_.back(); }

  std::optional<PluginCapability> probe(const fs::path& exe, ProbeLimits limits = {}) {
    // An unfinished run and a probe without a capability both come out as nullopt.
    auto got = node_test::run_async(manifest_for(limits, exe));
    return got ? *got : std::nullopt;
  }

  // A search that finds exactly the registry entries given.
  PluginSearch registry_of(const std::vector<fs::path>& entries, ProbeLimits limits = {}) {
    std::string text = R"({"executables":[)";
    // The comma goes before each entry but the first, so /a and /b give "/a","/b". Paths are
    // inserted unescaped and must not contain quotes or backslashes.
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ",\"" : "\"") + entries[i].string() + "\"";
    node_test::write_text(dir_ / "registry.json", text + "]}");
    PluginSearch s;
    s.env = env::Env::from({{std::string(kRegistryVariable), (dir_ / "registry.json").string()}});
    s.limits = limits;
    return s;
  }

  std::vector<PluginCapability> discover(PluginSearch s) {
    // An unfinished discovery gives an empty list. A finished one holds at least the built-in
    // capability, so the two cannot be confused in a comparison.
    auto got = node_test::run_async(discover_plugins(std::move(s)));
    return got ? *got : std::vector<PluginCapability>{};
  }

  // Owned through pointers, so a fake keeps its address while the vector grows.
  std::vector<std::unique_ptr<FakePlugin>> fakes_;
};

TEST_F(Probe, ManifestBecomesTheCapability) {
  const fs::path exe = plugin("ostrel-vfx-tools", plugin_scenario(manifest_text({"ostrel-vfx-tools", {"roto", "key"}, "1.4.0", {"depth"}})));
  // The third field is the executable's file name, not the full path that was probed.
  EXPECT_EQ(probe(exe), (PluginCapability{"ostrel-vfx-tools", "1.4.0", "ostrel-vfx-tools", std::nullopt, {"roto", "key"}, {"depth"}}));
  EXPECT_EQ(last().runs(), (std::vector<std::vector<std::string>>{{"manifest", "--json"}}));  // no doctor
}

// The output must be a JSON manifest as a whole: a log line before it spoils it, and it is not
// searched for JSON further on. A name of blanks counts as missing, and a good manifest is dropped
// if the process then dies by a signal.
TEST_F(Probe, FailedProbesGiveNothing) {
  const std::string good = manifest_text({"p", {"a"}, "1", {}});
  struct Case {
    const char* name;
    std::string scenario;
  };
  const Case cases[] = {
      {"blank name", plugin_scenario(R"({"name":"   "})")},
      {"not JSON", plugin_scenario("manifest: p\n")},
      {"log line first", plugin_scenario("starting\n" + good)},
      {"crash after printing", R"({"default":{"signal":9,"stdout":)" + json_string(good) + "}}"},
      {"not installed", ""},
  };
  for (const auto& c : cases) {
    // An empty scenario text marks the "not installed" case. The fake is created with a
    // placeholder, and the next line removes its scenario so that the launcher exists but cannot
    // answer.
    const fs::path exe = plugin("ostrel-vfx-tools", c.scenario.empty() ? "{}" : c.scenario);
    if (c.scenario.empty()) last().remove_scenario();
    EXPECT_EQ(probe(exe), std::nullopt) << c.name;
  }
  EXPECT_EQ(probe(dir_ / "no" / "such" / "plugin"), std::nullopt);
  EXPECT_EQ(probe(dir_ / "state"), std::nullopt);  // a directory cannot be started
}

// The exit status is checked as well as the text: this manifest would be accepted from a process
// that exits 0.
TEST_F(Probe, FailingExitWithAGoodManifestGivesNothing) {
  const fs::path exe =
      plugin("ostrel-vfx-tools", R"({"default":{"exit":1,"stdout":)" + json_string(manifest_text({"p", {"a"}, "1", {}})) + "}}");
  EXPECT_EQ(probe(exe), std::nullopt);
}

// 17825792 is 17 times 1048576. The second plugin sends 1 MiB of the same padding and is accepted,
// so it is the amount that rules out the first and not the trailing white space. The accepted
// manifest has a name and nothing else, which is enough.
TEST_F(Probe, EndlessOutputIsNotRead) {
  // A readable manifest followed by 17 MiB of white space.
  const fs::path exe = plugin("ostrel-vfx-tools", R"({"default":{"stdout":)" + json_string(manifest_text({"p", {}, {}, {}})) +
                                                     R"(,"stdout_bytes":17825792}})");
  EXPECT_EQ(probe(exe), std::nullopt);
  const fs::path small = plugin("ostrel-vfx-tools", R"({"default":{"stdout":)" + json_string(manifest_text({"p", {}, {}, {}})) +
                                                       R"(,"stdout_bytes":1048576}})");
  EXPECT_TRUE(probe(small));
}

TEST_F(Probe, ManifestPastItsTimeLimitIsKilled) {
  // The real limit of three seconds against a manifest that needs four.
  const fs::path exe = plugin("ostrel-vfx-tools", R"({"default":{"sleep_ms":4000,"pid_file":)" +
                                                     json_string((dir_ / "slow.pid").string()) + R"(,"stdout":)" +
                                                     json_string(manifest_text({"slow", {"a"}, "1", {}})) + "}}");
  // Pins the default, because the sleep of 4000 ms exceeds the limit only while the limit stays
  // below four seconds.
  EXPECT_EQ(ProbeLimits{}.manifest, 3s);
  EXPECT_EQ(probe(exe), std::nullopt);
  const int pid = node_test::wait_for_pid_file(dir_ / "slow.pid", 1s);
  ASSERT_GT(pid, 0);
  // Giving up on the answer is not enough; the child itself has to be gone.
  EXPECT_TRUE(node_test::process_ends_within(pid, 2s));
}

// The doctor can take away the Blender commands and the blender capability, but not the plugin.
// Only a readable report whose first blender check is ok keeps them; a missing check, a bad
// report, a failing exit and a timeout all count as not usable.
TEST_F(Probe, HealthRuleForTheFabletTools) {
  const std::vector<std::string> without_blender{"shot-kit", "style-lock"};
  // Held in a variable because the loop compares against it twice, to choose the short doctor
  // limit and to relax the check of the logged runs.
  const std::string hanging_doctor = R"({"rules":[{"args":["manifest","--json"],"stdout":)" +
                                     json_string(kFabletManifest) + R"(},{"args":["doctor"],"hang":true}]})";
  struct Case {
    const char* name;
    std::string scenario;
    bool kept;
  };
  const Case cases[] = {
      {"passing", plugin_scenario(kFabletManifest, doctor(true)), true},
      {"blender not ok", plugin_scenario(kFabletManifest, doctor(false)), false},
      {"no blender check", plugin_scenario(kFabletManifest, R"({"checks":[{"name":"python","ok":true}]})"), false},
      {"first blender check decides (false)",
       plugin_scenario(kFabletManifest, R"({"checks":[{"name":"blender","ok":false},{"name":"blender","ok":true}]})"),
       false},
      {"first blender check decides (true)",
       plugin_scenario(kFabletManifest, R"({"checks":[{"name":"blender","ok":true},{"name":"blender","ok":false}]})"),
       true},
      {"unreadable report", plugin_scenario(kFabletManifest, "Blender 4.1 found\n"), false},
      {"failing doctor", plugin_scenario(kFabletManifest), false},  // the default rule exits 2
      {"doctor past its limit", hanging_doctor, false},
  };
  for (const auto& c : cases) {
    const fs::path exe = plugin("ostrel-fablet-tools", c.scenario);
    // The real limits, but a short one for the doctor that hangs.
    const auto got = probe(exe, c.scenario == hanging_doctor ? ProbeLimits{3s, 300ms} : ProbeLimits{});
    // Holds in every row, including the hanging doctor: a failed health check narrows the
    // capability and does not discard it.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->name, "ostrel-fablet-tools");
    EXPECT_EQ(got->version, "2.0");
    EXPECT_EQ(got->commands, c.kept ? kFabletCommands : without_blender) << c.name;
    EXPECT_EQ(got->capabilities, c.kept ? (std::vector<std::string>{"usd", "blender", "audio"})
                                        : (std::vector<std::string>{"usd", "audio"}))
        << c.name;
    // A doctor killed at its short limit may not have logged its run yet on a loaded machine.
    const auto runs = last().runs();
    if (c.scenario == hanging_doctor) {
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.front(), (std::vector<std::string>{"manifest", "--json"}));
    } else {
      EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"manifest", "--json"}, {"doctor"}})) << c.name;
    }
  }
  // The loop used 300 ms for the hanging doctor, so the default limit is pinned separately.
  EXPECT_EQ(ProbeLimits{}.doctor, 5s);
}

TEST_F(Probe, DoctorPastItsLimitIsKilled) {
  // The manifest rule answers at once and only the doctor hangs, so the process whose pid is
  // recorded is the doctor.
  const fs::path exe = plugin("ostrel-fablet-tools", R"({"rules":[{"args":["manifest"],"stdout":)" +
                                                        json_string(kFabletManifest) + R"(},{"args":["doctor"],"pid_file":)" +
                                                        json_string((dir_ / "doctor.pid").string()) + R"(,"hang":true}]})");
  // Long enough for the doctor to have written its pid before it is killed, even on a loaded
  // machine under the sanitizers.
  const auto got = probe(exe, ProbeLimits{3s, 3s});
  ASSERT_TRUE(got);
  const int pid = node_test::wait_for_pid_file(dir_ / "doctor.pid", 1s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 2s));
}

TEST_F(Probe, NothingFoundGivesTheBuiltInCapability) {
  PluginSearch s;
  // Neither directory is created, so the search finds no candidate and the result comes entirely
  // from the built-in capability.
  s.env = env::Env::from({{"PATH", (dir_ / "empty").string()}, {"HOME", (dir_ / "home").string()}});
  EXPECT_EQ(discover(s), std::vector<PluginCapability>{native_video::capability()});
}

// Six candidates give five results: broken and hung drop out without affecting the others, and the
// built-in is added. Names are ordered by bytes, so "Zed" precedes the lower-case names and
// "ostrel" precedes the longer name it begins.
TEST_F(Probe, DiscoveryProbesEveryCandidateAndSortsByName) {
  const fs::path zeta = plugin("zeta", plugin_scenario(manifest_text({"zeta", {"z"}, {}, {}})));
  const fs::path same = plugin("subject", plugin_scenario(manifest_text({"ostrel-subject-video", {"mine"}, "9", {}})));
  const fs::path broken = plugin("broken", plugin_scenario("nonsense"));
  const fs::path upper = plugin("upper", plugin_scenario(manifest_text({"Zed", {}, {}, {}})));
  const fs::path prefix = plugin("prefix", plugin_scenario(manifest_text({"ostrel", {}, {}, {}})));
  // Discovery has to wait out this probe's manifest limit, three seconds by default, before it can
  // finish.
  const fs::path hung = plugin("hung", R"({"default":{"hang":true}})");
  const auto found = discover(registry_of({zeta, same, broken, upper, prefix, hung}));
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "ostrel", "ostrel-subject-video", "ostrel-subject-video", "zeta"}));
  // Guards the indexing below, which would be out of bounds for a shorter list.
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[2].commands, std::vector<std::string>{"mine"});  // the discovered one before the built-in
  EXPECT_EQ(found[3], native_video::capability());
  EXPECT_EQ(found[4].executable, "zeta");
}

TEST_F(Probe, AbandonedDiscoveryKillsItsProbes) {
  const fs::path hung = plugin("hung", R"({"default":{"hang":true,"pid_file":")" + (dir_ / "hung.pid").string() + "\"}}");
  // With limits of a minute, a child that is gone within the two seconds below was ended by the
  // abandonment and not by a timeout.
  auto s = registry_of({hung}, ProbeLimits{60s, 60s});
  // Abandoned once the probe's child is running.
  auto race = [](PluginSearch search, fs::path pid_file) -> async::Awaitable<std::size_t> {
    auto discovering = [](PluginSearch inner) -> async::Awaitable<void> { (void)co_await discover_plugins(std::move(inner)); };
    auto work = discovering(std::move(search));
    auto started = node_test::until_file_exists(pid_file);
    co_return co_await async::first_of(std::move(work), std::move(started));
  };
  // 1 is the index of the file watcher: the pid file appeared while the discovery was still
  // waiting for its hanging probe.
  EXPECT_EQ(node_test::run_async(race(s, dir_ / "hung.pid")), 1u);
  const int pid = node_test::wait_for_pid_file(dir_ / "hung.pid", 1s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 2s));
}

// Equal names keep the discovered plugin ahead of the built-in one. The two-byte name checks that
// bytes are compared as unsigned: 0xC3 is 195 and sorts last, but as a signed char it would be -61
// and sort first.
TEST(BuiltIn, SortedAfterDiscoveredPluginsOfTheSameName) {
  const PluginCapability mine{"ostrel-subject-video", "1", std::nullopt, std::nullopt, {"x"}, {}};
  const PluginCapability a{"a", {}, {}, {}, {}, {}};
  const PluginCapability b{"\xc3\xa9", {}, {}, {}, {}, {}};  // a byte above every ASCII letter
  const auto sorted = with_builtin_sorted({b, mine, a});
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0], a);
  EXPECT_EQ(sorted[1], mine);
  EXPECT_EQ(sorted[2], native_video::capability());
  EXPECT_EQ(sorted[3], b);
}

// The third field is empty because no executable stands behind this capability. Its capability
// list repeats the three commands and adds two more. The version is a literal, so changing it in
// the library means changing it here.
TEST(BuiltIn, Capability) {
  const PluginCapability c = native_video::capability();
  EXPECT_EQ(c, (PluginCapability{
                   "ostrel-subject-video", "0.2.24", std::nullopt, "Native ostrel subject masking and motion transfer",
                   {"preview_subject_masks", "prepare_subject_masks", "generate_subject_video"},
                   {"preview_subject_masks", "prepare_subject_masks", "generate_subject_video", "vision-segment-sam31",
                    "video-scail2-14b-mlx"}}));
}

}  // namespace
}  // namespace node_lib::plugins
