// The real ostrel-node program on an X display and a session bus (scripts/test.sh runs this binary
// under xvfb-run and dbus-run-session): its window, "--background", closing, the second launch,
// the lock without a bus, the start-up logs and the context-thread failure.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/launch.hpp"
#include "desktop/x11_window.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

namespace node_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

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
    return program_environment(dir_.path(), events_file(), with_bus);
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

  std::vector<json> events() const { return read_events(events_file()); }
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

}  // namespace
}  // namespace node_test
