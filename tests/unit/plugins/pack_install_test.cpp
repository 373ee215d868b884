// Installing and repairing capability packs with the fake runtime's plugin installer, a fake pipx and
// fake plugins.
#include "plugins/pack_install.hpp"

#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/race.hpp"
#include "testing/async_result.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace node_lib::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node_test::FakePlugin;
using node_test::json_string;
using node_test::manifest_text;
using node_test::plugin_scenario;
using Runs = std::vector<std::vector<std::string>>;

// A VFX manifest has to list these for the pack to verify. The order matters too:
// OverrideVariableIsProbedAfterTheInstallation offers just roto and expects the other eighteen to
// be reported in this sequence.
const std::vector<std::string> kVfx{"roto", "matte-refine", "track-export", "key", "shot-qc", "inbetween",
                                    "turntable", "character-sheet", "pose-sequence", "motion-pass",
                                    "clean-plate", "set-extension", "restore", "depth-normal", "relight",
                                    "video-depth", "multiview-geometry", "image-to-3d", "multiview-image-to-3d"};
// The last two, solve-set-lighting and render-set-plate, are withheld when Blender is not usable,
// and the blender-sets pack requires them. This full list is what the fake plugin claims before
// that filtering.
const std::vector<std::string> kFablet{"character-knockout", "reference-pack", "continuity-check", "shot-kit",
                                       "storyboard-repair", "edit-doctor", "actor-voice-kit", "location-plates",
                                       "style-lock", "delivery-prep", "build-set-proxy", "solve-set-lighting",
                                       "render-set-plate"};

// Asks the library for the source instead of spelling it out, so the expectation moves along when
// the package source changes. What the tests pin is the pipx argument list around it.
std::string source_of(std::string_view plugin) { return install_source_for(plugin_package_source(), plugin); }

// pipx runpip runs pip inside the virtual environment pipx already keeps for the plugin, so a
// repair replaces the package in place and fails where no such environment exists. The result
// holds one run; a test with two repairs has to double it.
Runs pipx_runs(std::string_view plugin) {
  return {{"runpip", std::string(plugin), "install", "--upgrade", "--force-reinstall", source_of(plugin)}};
}

// A launcher in bin does not make a plugin present here: it counts once its scenario file lets it
// answer the manifest probe. Tests therefore turn an absent plugin into a present one by having
// the fake installer or the fake pipx write that scenario file.
class PackInstall : public node_test::TempDirTest {
 protected:
  // The runtime fails with exit 9 until a test scripts it, so an installer launch that a test did
  // not expect shows up as a failure. pipx succeeds by default but sits in tools, outside the PATH
  // that setup() builds, and is reached through PIPX_BIN.
  PackInstall() {
    fake_runtime(R"({"default":{"exit":9,"stderr":"unexpected runtime call\n"}})");
    pipx_.install(dir_ / "tools" / "pipx");
  }

  // runtime_ is reassigned on each call, so runs() is read from the fake pinned last. Call this
  // before setup(), which takes the runtime from the pin at that moment.
  void fake_runtime(std::string_view scenario) { runtime_ = &runtime_pin_.pin(dir_ / "runtime", scenario); }

  // The plugin's launcher on the search path; its scenario decides whether it answers.
  void plugin_on_path(const std::string& name) { plugin_.install(dir_ / "bin" / name); }

  PackSetup setup(std::map<std::string, std::string, std::less<>> extra = {}) const {
    std::map<std::string, std::string, std::less<>> vars{{"PATH", (dir_ / "bin").string()},
                                                         {"PIPX_BIN", (dir_ / "tools" / "pipx").string()}};
    // Applied after the defaults so that a test can replace them as well as add to them;
    // LaunchFailures points PIPX_BIN at a missing file this way.
    for (auto& [k, v] : extra) vars[k] = v;
    PluginSearch search;
    search.env = env::Env::from(std::move(vars));
    return PackSetup{std::move(search), runtime_pin_.runtime()};
  }

  // An installation that does not complete under run_async becomes an ordinary error, so it fails
  // the text comparison in the test instead of dereferencing an empty result.
  Status install(const std::string& id, PackSetup s) {
    auto got = node_test::run_async(install_capability_pack(std::move(s), id));
    return got ? std::move(*got) : Status(Error("did not finish"));
  }
  Status install(const std::string& id) { return install(id, setup()); }

  // Success and failure share one string form, so a single EXPECT_EQ checks both the outcome and
  // the exact wording. No expected error may therefore read "<ok>".
  static std::string message(const Status& s) { return s ? "<ok>" : s.error().message(); }

  node_test::PinnedFakeOstrel runtime_pin_;
  // Not owned; set from runtime_pin_ by the constructor, so it is valid before any test body runs.
  node_test::FakeOstrel* runtime_ = nullptr;
  // The initialisers use dir_ from the base class, which is constructed first. Both fakes share
  // the state directory and are told apart by their second argument.
  FakePlugin pipx_{dir_ / "state", "pipx", R"({"default":{"exit":0}})"};
  FakePlugin plugin_{dir_ / "state", "plugin", "{}"};
};

// Pack ids are matched exactly, including case. A plugin's name is not an id by itself:
// ostrel-fablet-tools is refused because its packs are called fablet-tools and blender-sets. The
// launcher is put on the path so that an empty plugin_.runs() shows the refusal comes before any
// probe.
TEST_F(PackInstall, UnknownAndBuiltInPacksStartNothing) {
  plugin_on_path("ostrel-vfx-tools");
  const std::pair<const char*, const char*> cases[] = {
      {"Fablet-Tools", "unknown managed capability pack: Fablet-Tools"},
      {"ostrel-fablet-tools", "unknown managed capability pack: ostrel-fablet-tools"},
      {"", "unknown managed capability pack: "},
      {"ostrel-subject-video", "Subject video ships with the Node and cannot be installed separately"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(message(install(id)), text);
  EXPECT_TRUE(runtime_->runs().empty());
  EXPECT_TRUE(pipx_.runs().empty());
  EXPECT_TRUE(plugin_.runs().empty());
}

// The first probe answers, so the flow skips the runtime's installer, goes to pipx, and then
// probes again to verify the commands.
TEST_F(PackInstall, PresentPluginIsRepairedNeverInstalled) {
  plugin_.set_scenario(plugin_scenario(manifest_text({"ostrel-vfx-tools", kVfx, "1.0", {}})));
  plugin_on_path("ostrel-vfx-tools");
  EXPECT_EQ(message(install("ostrel-vfx-tools")), "<ok>");
  EXPECT_TRUE(runtime_->runs().empty());
  EXPECT_EQ(pipx_.runs(), pipx_runs("ostrel-vfx-tools"));
  EXPECT_EQ(plugin_.runs(), (Runs{{"manifest", "--json"}, {"manifest", "--json"}}));  // probe, verify
}

// One pipx package serves two packs with different required commands. The manifest claims all of
// kFablet, but the failed check removes the two Blender commands: fablet-tools still verifies,
// while blender-sets fails although pipx exited 0.
TEST_F(PackInstall, BothFabletPacksRepairTheSamePluginFromTheSameSource) {
  // Blender is not usable: the doctor fails its check, so discovery withholds the Blender commands.
  plugin_.set_scenario(plugin_scenario(manifest_text({"ostrel-fablet-tools", kFablet, "1.0", {"blender"}}),
                                       R"({"checks":[{"name":"blender","ok":false}]})"));
  plugin_on_path("ostrel-fablet-tools");
  EXPECT_EQ(message(install("fablet-tools")), "<ok>");
  EXPECT_EQ(message(install("blender-sets")),
            "Blender sets installed without required commands: solve-set-lighting, render-set-plate");
  Runs twice = pipx_runs("ostrel-fablet-tools");
  // Pushing an element of the same vector is well defined even if the vector has to reallocate.
  twice.push_back(twice[0]);
  EXPECT_EQ(pipx_.runs(), twice);
  EXPECT_TRUE(runtime_->runs().empty());
}

// Probe, install, verify: the first probe fails because the scenario file is gone, the fake
// installer writes that file as its side effect, and the second probe reads it through the same
// launcher.
TEST_F(PackInstall, AbsentPluginIsInstalledByTheRuntimeThenVerifiedAtTheSamePath) {
  plugin_.remove_scenario();  // the launcher is there, but nothing answers yet
  plugin_on_path("ostrel-vfx-tools");
  // The exact flag makes the rule match this whole argument list and nothing longer, so dropping
  // --yes or adding an argument would miss it.
  fake_runtime(R"({"rules":[{"args":["plugin","install","ostrel-vfx-tools","--yes"],"exact":true,"files":[{"path":)" +
               json_string(plugin_.scenario_file().string()) + R"(,"content":)" +
               json_string(plugin_scenario(manifest_text({"ostrel-vfx-tools", kVfx, "1.0", {}}))) + "}]}]}");
  EXPECT_EQ(message(install("ostrel-vfx-tools")), "<ok>");
  EXPECT_EQ(runtime_->runs(), (Runs{{"plugin", "install", "ostrel-vfx-tools", "--yes"}}));
  EXPECT_TRUE(pipx_.runs().empty());
  // The failed first probe is counted as well: the fake logs a run even when it has no scenario to
  // answer with.
  EXPECT_EQ(plugin_.runs(), (Runs{{"manifest", "--json"}, {"manifest", "--json"}}));
}

TEST_F(PackInstall, InstalledOutsideTheSearchPathIsNotDiscoverable) {
  // Nothing named ostrel-vfx-tools anywhere: the bare name is probed before and after.
  fake_runtime(R"({"rules":[{"args":["plugin","install"],"files":[{"path":)" +
               json_string((dir_ / "elsewhere-ostrel-vfx-tools").string()) + R"(,"content":"x"}]}]})");
  // A successful installer exit is not taken as proof. A plugin that cannot be probed afterwards
  // gets this text, whereas one that answers with too few commands gets the "without required
  // commands" text.
  EXPECT_EQ(message(install("ostrel-vfx-tools")), "VFX installed but its executable is not discoverable");
  EXPECT_EQ(runtime_->runs(), (Runs{{"plugin", "install", "ostrel-vfx-tools", "--yes"}}));
}

TEST_F(PackInstall, OverrideVariableIsProbedAfterTheInstallation) {
  plugin_.remove_scenario();
  // Neither the directory nor the file name would be found by a search for ostrel-vfx-tools, so an
  // answer can come only through the override variable.
  const fs::path pinned = plugin_.install(dir_ / "pinned" / "vfx-anywhere");
  fake_runtime(R"({"rules":[{"args":["plugin","install"],"files":[{"path":)" + json_string(plugin_.scenario_file().string()) +
               R"(,"content":)" + json_string(plugin_scenario(manifest_text({"ostrel-vfx-tools", {"roto"}, "1.0", {}}))) +
               "}]}]}");
  const std::string missing = "matte-refine, track-export, key, shot-qc, inbetween, turntable, character-sheet, "
                              "pose-sequence, motion-pass, clean-plate, set-extension, restore, depth-normal, relight, "
                              "video-depth, multiview-geometry, image-to-3d, multiview-image-to-3d";
  // The value is padded with blanks on both sides, so it has to be trimmed before it can work as a
  // path.
  EXPECT_EQ(message(install("ostrel-vfx-tools", setup({{"OSTREL_VFX_TOOLS_BIN", "  " + pinned.string() + " "}}))),
            "VFX installed without required commands: " + missing);
  // One probe before the installation and one after, both at the overridden path.
  EXPECT_EQ(plugin_.runs().size(), 2u);
}

TEST_F(PackInstall, FailedInstallerIsRepaired) {
  plugin_.remove_scenario();
  plugin_on_path("ostrel-vfx-tools");
  fake_runtime(R"({"default":{"exit":1,"stderr":"  no network \n"}})");
  // Here pipx, not the installer, writes the scenario file. The plugin starts to answer only after
  // the repair, so "<ok>" shows that the verification runs after it. The manifest has no version,
  // which does not count against it.
  pipx_.set_scenario(R"({"default":{"files":[{"path":)" + json_string(plugin_.scenario_file().string()) + R"(,"content":)" +
                     json_string(plugin_scenario(manifest_text({"ostrel-vfx-tools", kVfx, {}, {}}))) + "}]}}");
  EXPECT_EQ(message(install("ostrel-vfx-tools")), "<ok>");
  EXPECT_EQ(runtime_->runs().size(), 1u);
  EXPECT_EQ(pipx_.runs(), pipx_runs("ostrel-vfx-tools"));
}

// Pins how a child's output becomes the message. Trimmed stderr is preferred, blank stderr falls
// back to trimmed stdout, and with neither the text after the colon stays empty. In the second row
// " \n" on stderr is blank, so " only stdout\n" yields "only stdout". The installer's and the
// repair's texts are chosen independently.
TEST_F(PackInstall, InstallerAndRepairFailing) {
  plugin_.remove_scenario();
  plugin_on_path("ostrel-vfx-tools");
  struct Case {
    std::string installer;
    std::string pipx;
    std::string want;
  };
  const Case cases[] = {
      {R"({"default":{"exit":1,"stdout":"out text","stderr":"  no network \n"}})",
       R"({"default":{"exit":1,"stderr":"No virtual environment named ostrel-vfx-tools\n"}})",
       "failed to install VFX: no network; repair also failed: failed to repair VFX: No virtual environment named "
       "ostrel-vfx-tools"},
      {R"({"default":{"exit":3,"stdout":" only stdout\n","stderr":" \n"}})", R"({"default":{"exit":2}})",
       "failed to install VFX: only stdout; repair also failed: failed to repair VFX: "},
      {R"({"default":{"signal":9}})", R"({"default":{"exit":1,"stdout":"x"}})",
       "failed to install VFX: ; repair also failed: failed to repair VFX: x"},
  };
  for (const auto& c : cases) {
    // No row writes the plugin's scenario file, so it stays silent through all three and each one
    // starts as an absent plugin.
    fake_runtime(c.installer);
    pipx_.set_scenario(c.pipx);
    EXPECT_EQ(message(install("ostrel-vfx-tools")), c.want);
  }
}

// An installer that cannot be started is reported on its own, without a repair part. One that
// starts and exits non-zero leads on to pipx, whose launch failure is then appended to the
// installer's text.
TEST_F(PackInstall, LaunchFailures) {
  plugin_.remove_scenario();
  plugin_on_path("ostrel-vfx-tools");
  PackSetup no_runtime = setup();
  no_runtime.runtime = runtime::Runtime::pinned(dir_ / "no" / "ostrel");
  EXPECT_EQ(message(install("ostrel-vfx-tools", no_runtime)),
            "failed to launch ostrel plugin installer: No such file or directory (os error 2)");

  fake_runtime(R"({"default":{"exit":1,"stderr":"boom"}})");
  EXPECT_EQ(message(install("ostrel-vfx-tools", setup({{"PIPX_BIN", (dir_ / "no" / "pipx").string()}}))),
            "failed to install VFX: boom; repair also failed: failed to launch pipx repair: No such file or directory "
            "(os error 2)");
}

TEST_F(PackInstall, RepairFindsPipxInTheRegistry) {
  node_test::write_text(dir_ / "registry.json", R"({"executables":[)" + json_string((dir_ / "tools" / "pipx").string()) + "]}");
  PluginSearch search;  // no PIPX_BIN
  // With neither PIPX_BIN nor PATH given, the registry file's entry is what leads to pipx.
  search.env = env::Env::from({{std::string(kRegistryVariable), (dir_ / "registry.json").string()}});
  auto repaired = node_test::run_async(repair_capability_pack(search, *find_managed_pack("fablet-tools")));
  // The outer result says whether the coroutine finished, the inner one whether the repair
  // succeeded; the inner may be read only after this check.
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(pipx_.runs(), pipx_runs("ostrel-fablet-tools"));

  // The built-in pack is found by the lookup, so dereferencing is fine, but repairing it is
  // refused with wording that differs from the refusal to install it.
  auto builtin = node_test::run_async(repair_capability_pack(search, *find_managed_pack("ostrel-subject-video")));
  ASSERT_TRUE(builtin);
  EXPECT_EQ(message(*builtin), "Subject video cannot be repaired separately");
}

TEST_F(PackInstall, AbandonedInstallationKillsTheInstaller) {
  plugin_.remove_scenario();
  plugin_on_path("ostrel-vfx-tools");
  fake_runtime(R"({"default":{"hang":true,"pid_file":)" + json_string((dir_ / "installer.pid").string()) + "}}");
  // Abandoned once the installer is running.
  auto race = [](PackSetup s, fs::path pid_file) -> async::Awaitable<std::size_t> {
    // Both lambdas are coroutines and take their inputs by value: parameters are kept in the
    // coroutine frame, while captures would live in the closure object and could be gone after a
    // suspension.
    auto installing = [](PackSetup inner) -> async::Awaitable<void> {
      (void)co_await install_capability_pack(std::move(inner), "ostrel-vfx-tools");
    };
    auto work = installing(std::move(s));
    auto started = node_test::until_file_exists(pid_file);
    co_return co_await async::first_of(std::move(work), std::move(started));
  };
  // first_of gives the index of the one that finished first. The installer hangs, so 1 means the
  // pid file appeared and the installation was dropped while its child was running.
  EXPECT_EQ(node_test::run_async(race(setup(), dir_ / "installer.pid")), 1u);
  const int pid = node_test::wait_for_pid_file(dir_ / "installer.pid", 1s);
  // A value of 0 or less names no single process, so waiting for its end would prove nothing.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 2s));
}

}  // namespace
}  // namespace node_lib::plugins
