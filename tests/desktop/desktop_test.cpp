// The real ostrel-node program on an X display and a session bus (scripts/test.sh runs this binary
// under xvfb-run and dbus-run-session): its window, "--background", closing, the second launch,
// the lock without a bus, the start-up logs, the context-thread failure and the update framework
// beside the program with the Help menu's update item.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/x11_window.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace node_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kLimit = 60s;  // the program and its web process start slowly under the sanitizers

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program in a process group of its own; the group is killed and reaped when the
// run is dropped.
class Launch {
 public:
  Launch(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& err,
         std::string program = NODE_PROGRAM) {
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> a = args;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    std::vector<char*> envp;
    for (std::string& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Launch() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the program has ended within `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit = kLimit) {
    eventually(
        [this] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Desktop : public TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.open()) << "no X display: run under xvfb-run";
    fs::create_directories(config_dir());
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }

  fs::path config_dir() const { return dir_ / "config" / "com.ostrel.node"; }
  fs::path events_file() const { return dir_ / "events.jsonl"; }
  fs::path stderr_file() const { return dir_ / "stderr.txt"; }

  std::vector<std::string> environment(bool with_bus = true) const {
    std::vector<std::string> env{
        "HOME=" + dir_.path().string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "TMPDIR=" + dir_.path().string(),
        "OSTREL_NODE_TEST_EVENT_LOG=" + events_file().string(),
        "OSTREL_BIN=/nonexistent/ostrel",
        // Toolkit and fontconfig keep their caches until exit by design.
        "ASAN_OPTIONS=detect_leaks=0",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); with_bus && bus != nullptr) {
      env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    } else {
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string());
    }
    return env;
  }

  // A saved sign-in and settings whose relay refuses connections: the node starts and keeps running
  // (it reconnects) without any relay.
  void sign_in(const std::string& device_name) {
    write_fresh_sign_in(config_dir());
    std::ofstream(config_dir() / "node-config.json")
        << json{{"schema", "ostrel.node.config.v1"}, {"relayUrl", "ws://127.0.0.1:9/agent"},
                {"deviceName", device_name}, {"models", json::array()}}
               .dump();
  }

  std::vector<json> events() const {
    std::vector<json> out;
    std::istringstream lines(read_file(events_file()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<json> logs() const {
    std::vector<json> out;
    for (const json& e : events()) {
      if (e["event"] == "node:log") out.push_back(e["payload"]);
    }
    return out;
  }
  bool node_started() const {
    for (const json& e : events()) {
      if (e["event"] == "node:status" && e["payload"].value("running", false)) return true;
    }
    return false;
  }

  std::optional<unsigned long> window_of(const Launch& launch) const {
    std::optional<unsigned long> window;
    eventually([&] { return (window = display_.find("ostrel node", launch.pid())).has_value(); });
    return window;
  }

  X11Display display_;
};

TEST_F(Desktop, TheWindowHasItsTitleSizeAndLimitsAndNotSignedInIsOneErrorLog) {
  Launch launch({}, environment(), stderr_file());
  const std::optional<unsigned long> window = window_of(launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  EXPECT_TRUE(eventually([&] { return display_.viewable(*window); }));
  EXPECT_EQ(display_.size(*window), (std::pair<int, int>{920, 760}));
  const std::optional<WindowHints> hints = display_.hints(*window);
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->min_width, 720);
  EXPECT_EQ(hints->min_height, 600);
  EXPECT_EQ(hints->max_width, 1280);
  EXPECT_GE(hints->max_height, 32767) << "the height is not limited";
  ASSERT_TRUE(eventually([&] { return !logs().empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs(), (std::vector<json>{{{"level", "error"}, {"message", "sign in with pellmark first"}}}));
  // The page's start-up calls reach the node through the bridge: its settings save-back writes the
  // settings file, which the failed launch (not signed in) never got to.
  EXPECT_TRUE(eventually([&] { return fs::exists(config_dir() / "node-config.json"); }))
      << "the page's save_node_config did not arrive";
  const fs::path shot = fs::path(NODE_DESKTOP_OUTPUT_DIR) / "main-window.png";
  fs::create_directories(shot.parent_path());
  std::this_thread::sleep_for(4s);  // let the page load and paint
  EXPECT_TRUE(display_.screenshot(*window, shot));
  std::printf("screenshot of the main window: %s\n", shot.c_str());

  // Stopped: the close ends the program.
  display_.request_close(*window);
  EXPECT_EQ(launch.exit_status(), 0) << read_file(stderr_file());
}

TEST_F(Desktop, BackgroundStartsHiddenWithTheNodeRunningAndCloseOnlyHides) {
  sign_in("");
  Launch launch({"--background"}, environment(), stderr_file());
  const std::optional<unsigned long> window = window_of(launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  ASSERT_TRUE(eventually([&] { return node_started(); })) << read_file(stderr_file());
  EXPECT_FALSE(display_.viewable(*window)) << "started hidden";
  const json saved = json::parse(read_file(config_dir() / "node-config.json"));
  EXPECT_EQ(saved["deviceName"], "ostrel node") << "an empty device name starts the node as ostrel node";
  for (const json& log : logs()) {
    // The relay of this test refuses connections; nothing else may be logged.
    EXPECT_TRUE(log["message"].get<std::string>().starts_with("connection ended: ")) << log.dump();
  }

  // A second launch, with "--background" too, shows the first window and starts nothing.
  Launch second({"--background"}, environment(), dir_ / "second-stderr.txt");
  EXPECT_EQ(second.exit_status(), 0) << read_file(dir_ / "second-stderr.txt");
  EXPECT_TRUE(eventually([&] { return display_.viewable(*window); })) << "shown by the second launch";
  EXPECT_FALSE(display_.find("ostrel node", second.pid()));

  // Running: a close request only hides the window.
  display_.request_close(*window);
  EXPECT_TRUE(eventually([&] { return !display_.viewable(*window); }));
  EXPECT_FALSE(launch.exit_status(500ms)) << "still running";
  std::size_t starts = 0;
  for (const json& e : events()) {
    if (e["event"] == "node:status" && e["payload"]["message"] == "connecting") ++starts;
  }
  EXPECT_GE(starts, 1u);
}

TEST_F(Desktop, WithoutASessionBusTheLockKeepsASecondNodeOut) {
  Launch first({}, environment(false), stderr_file());
  ASSERT_TRUE(window_of(first)) << read_file(stderr_file());
  Launch second({}, environment(false), dir_ / "second-stderr.txt");
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_NE(read_file(dir_ / "second-stderr.txt")
                .find("ostrel-node: another ostrel node is already running (lock held on " +
                      (dir_ / "run" / "com.ostrel.node.lock").string() + ")"),
            std::string::npos)
      << read_file(dir_ / "second-stderr.txt");
}

TEST_F(Desktop, AFailingLegacyCleanUpIsOneWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes what the test makes unremovable";
  fs::create_directories(config_dir() / "runtime" / "locked" / "inner");
  fs::permissions(config_dir() / "runtime" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  Launch launch({}, environment(), stderr_file());
  ASSERT_TRUE(eventually([&] { return logs().size() >= 2; }));
  fs::permissions(config_dir() / "runtime" / "locked", fs::perms::owner_all);
  const std::vector<json> all = logs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["level"], "warning");
  EXPECT_TRUE(all[0]["message"].get<std::string>().starts_with("legacy executor cleanup failed: "));
  EXPECT_EQ(all[1]["message"], "sign in with pellmark first");
}

TEST_F(Desktop, AContextThreadFailureExitsWith101) {
  std::vector<std::string> env = environment();
  env.push_back("OSTREL_NODE_TEST_FAIL_CONTEXT=1");
  Launch launch({}, env, stderr_file());
  EXPECT_EQ(launch.exit_status(), 101);
  EXPECT_NE(read_file(stderr_file()).find("the generated application context failed during creation"),
            std::string::npos)
      << read_file(stderr_file());
  EXPECT_FALSE(fs::exists(events_file())) << "no node was started";
}

// The program's exported menu bar and actions on the session bus, read the way a desktop's menu
// host reads them.
class BusMenus {
 public:
  struct Item {
    std::string label, id, action, target;
    bool accel = false;
    friend bool operator==(const Item&, const Item&) = default;
  };

  BusMenus() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~BusMenus() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  BusMenus(const BusMenus&) = delete;
  BusMenus& operator=(const BusMenus&) = delete;
  bool open() const { return bus_ != nullptr; }

  // The items of the menu bar's submenu labelled `label`, or nothing when the bar has no such submenu.
  std::optional<std::vector<Item>> submenu(const std::string& label) const {
    std::optional<std::pair<guint32, guint32>> found;
    for (GVariant* item : start(0, 0)) {
      GVariant* link = g_variant_lookup_value(item, ":submenu", G_VARIANT_TYPE("(uu)"));
      if (link != nullptr && text_of(item, "label") == label) {
        guint32 group = 0, menu = 0;
        g_variant_get(link, "(uu)", &group, &menu);
        found.emplace(group, menu);
      }
      if (link != nullptr) g_variant_unref(link);
      g_variant_unref(item);
    }
    if (!found) return std::nullopt;
    std::vector<Item> items;
    for (GVariant* entry : start(found->first, found->second)) {
      GVariant* target = g_variant_lookup_value(entry, "target", G_VARIANT_TYPE_STRING);
      GVariant* accel = g_variant_lookup_value(entry, "accel", nullptr);
      items.push_back(Item{text_of(entry, "label"), text_of(entry, "id"), text_of(entry, "action"),
                           target != nullptr ? g_variant_get_string(target, nullptr) : "", accel != nullptr});
      if (target != nullptr) g_variant_unref(target);
      if (accel != nullptr) g_variant_unref(accel);
      g_variant_unref(entry);
    }
    return items;
  }

  // Whether the application action `name` exists (nothing when it does not), and is enabled.
  std::optional<bool> action_enabled(const std::string& name) const {
    GVariant* reply = g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, "org.gtk.Actions", "Describe",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("((bgav))"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    gboolean enabled = FALSE;
    g_variant_get(reply, "((bg@av))", &enabled, nullptr, nullptr);
    g_variant_unref(reply);
    return enabled != FALSE;
  }

  // Activates the application action `action` with a string parameter, as choosing an item does.
  bool activate(const std::string& action, const std::string& parameter) const {
    GVariantBuilder parameters;
    g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&parameters, "v", g_variant_new_string(parameter.c_str()));
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kBusName, kObjectPath, "org.gtk.Actions", "Activate",
        g_variant_new("(sava{sv})", action.c_str(), &parameters, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  static constexpr const char* kBusName = "com.ostrel.node";
  static constexpr const char* kObjectPath = "/com/ostrel/node";

  static std::string text_of(GVariant* item, const char* key) {
    const char* text = nullptr;
    if (!g_variant_lookup(item, key, "&s", &text)) return {};
    return text;
  }

  // The items (each an a{sv} the caller unrefs) of one exported menu.
  std::vector<GVariant*> start(guint32 group, guint32 menu) const {
    GVariantBuilder groups;
    g_variant_builder_init(&groups, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&groups, "u", group);
    GVariant* reply = g_dbus_connection_call_sync(bus_, kBusName, "/com/ostrel/node/menus/menubar", "org.gtk.Menus",
                                                  "Start", g_variant_new("(au)", &groups),
                                                  G_VARIANT_TYPE("(a(uuaa{sv}))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
    std::vector<GVariant*> items;
    if (reply == nullptr) return items;
    GVariantIter* menus = nullptr;
    g_variant_get(reply, "(a(uuaa{sv}))", &menus);
    guint32 g = 0, m = 0;
    GVariantIter* entries = nullptr;
    while (g_variant_iter_next(menus, "(uuaa{sv})", &g, &m, &entries)) {
      GVariant* entry = nullptr;
      while ((entry = g_variant_iter_next_value(entries)) != nullptr) {
        if (g == group && m == menu) {
          items.push_back(entry);
        } else {
          g_variant_unref(entry);
        }
      }
      g_variant_iter_free(entries);
    }
    g_variant_iter_free(menus);
    g_variant_unref(reply);
    return items;
  }

  GDBusConnection* bus_;
};

// The program installed in a folder of its own, as a user's installation lies: the program, and
// beside it the update-signing key and the frameworks folder with the (fake) update framework.
class DesktopUpdates : public Desktop {
 protected:
  fs::path install(bool with_key, bool with_framework) {
    const fs::path dir = dir_ / "installed";
    fs::create_directories(dir / "frameworks");
    const fs::path program = dir / "ostrel-node";
    std::error_code ec;
    fs::create_hard_link(NODE_PROGRAM, program, ec);
    if (ec) fs::copy_file(NODE_PROGRAM, program);
    if (with_key) std::ofstream(dir / "update-public-key") << "test-update-key\n";
    if (with_framework) fs::copy_file(NODE_FAKE_UPDATER, dir / "frameworks" / "libostrel-updater.so");
    fs::create_directories(control());
    return program;
  }
  fs::path control() const { return dir_ / "updater-control"; }
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(control() / "journal"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool journal_has(const std::string& line) const {
    const std::vector<std::string> lines = journal();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> update_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(stderr_file()));
    for (std::string line; std::getline(in, line);) {
      if (line.find("update framework") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Started: the setup hook has run (its launch task logged the missing sign-in).
  void launch_and_wait(std::optional<Launch>& launch, const fs::path& program) {
    std::vector<std::string> env = environment();
    env.push_back("FAKE_UPDATER_CONTROL=" + control().string());
    launch.emplace(std::vector<std::string>{}, env, stderr_file(), program.string());
    ASSERT_TRUE(window_of(*launch)) << read_file(stderr_file());
    ASSERT_TRUE(eventually([&] { return !logs().empty(); })) << read_file(stderr_file());
  }

  BusMenus menus_;
};

TEST_F(DesktopUpdates, WithoutTheFrameworkLibraryOneLogLineAndNoUpdateItem) {
  ASSERT_TRUE(menus_.open());
  const fs::path program = install(true, false);
  std::optional<Launch> launch;
  launch_and_wait(launch, program);
  const std::vector<std::string> lines = update_lines();
  ASSERT_EQ(lines.size(), 1u) << read_file(stderr_file());
  EXPECT_TRUE(lines[0].starts_with("ostrel-node: could not load the update framework: ")) << lines[0];
  EXPECT_NE(lines[0].find("libostrel-updater.so"), std::string::npos) << "with the loader's reason: " << lines[0];
  EXPECT_EQ(menus_.submenu("Help"), std::vector<BusMenus::Item>{});
  EXPECT_FALSE(menus_.action_enabled("menu-event")) << "no menu-event handler";
}

TEST_F(DesktopUpdates, WithoutTheKeyNoLineAndNoUpdateItem) {
  ASSERT_TRUE(menus_.open());
  const fs::path program = install(false, true);
  std::optional<Launch> launch;
  launch_and_wait(launch, program);
  EXPECT_TRUE(update_lines().empty()) << read_file(stderr_file());
  EXPECT_FALSE(fs::exists(control() / "journal")) << "the framework was not started";
  EXPECT_EQ(menus_.submenu("Help"), std::vector<BusMenus::Item>{});
  EXPECT_TRUE(menus_.submenu("Edit")) << "the default menu is in place";
  EXPECT_FALSE(menus_.action_enabled("menu-event"));
}

TEST_F(DesktopUpdates, TheItemIsLastInHelpAndChecksOnlyWhenTheFrameworkCan) {
  ASSERT_TRUE(menus_.open());
  const fs::path program = install(true, true);
  std::optional<Launch> launch;
  launch_and_wait(launch, program);
  EXPECT_TRUE(update_lines().empty()) << read_file(stderr_file());
  EXPECT_EQ(journal(), std::vector<std::string>{"start test-update-key"});

  const std::optional<std::vector<BusMenus::Item>> help = menus_.submenu("Help");
  ASSERT_TRUE(help);
  ASSERT_FALSE(help->empty());
  EXPECT_EQ(help->back(), (BusMenus::Item{.label = "Check for Updates\u2026", .id = "node_check_for_updates",
                                          .action = "app.menu-event", .target = "node_check_for_updates",
                                          .accel = false}));
  EXPECT_EQ(menus_.action_enabled("menu-event"), true);

  // A check is running: choosing the item asks, and starts nothing.
  std::ofstream(control() / "cannot-check") << "";
  ASSERT_TRUE(menus_.activate("menu-event", "node_check_for_updates"));
  ASSERT_TRUE(eventually([&] { return journal_has("can-check 0"); }));
  // Other menu events are ignored, whatever byte or length differs.
  for (const char* other : {"node_check_for_update", "node_check_for_updatesx", "Node_check_for_updates", ""}) {
    ASSERT_TRUE(menus_.activate("menu-event", other));
  }
  fs::remove(control() / "cannot-check");
  ASSERT_TRUE(menus_.activate("menu-event", "node_check_for_updates"));
  ASSERT_TRUE(eventually([&] { return journal_has("check"); }));
  EXPECT_EQ(journal(), (std::vector<std::string>{"start test-update-key", "can-check 0", "can-check 1", "check"}));

  // The framework's callbacks on the program's main loop: an idle node relaunches at once and an
  // installation on quit goes ahead; the end of the cycle releases the gate.
  std::ofstream(control() / "postpone") << "";
  ASSERT_TRUE(eventually([&] { return journal_has("relaunch"); }));
  std::ofstream(control() / "install") << "";
  ASSERT_TRUE(eventually([&] { return journal_has("installed"); }));
  std::ofstream(control() / "cycle") << "";
  ASSERT_TRUE(eventually([&] { return journal_has("cycle"); }));
  EXPECT_EQ(journal(), (std::vector<std::string>{"start test-update-key", "can-check 0", "can-check 1", "check",
                                                 "postpone 0", "relaunch", "installed", "install 1", "cycle"}));
}

}  // namespace
}  // namespace node_test
