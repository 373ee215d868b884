// The real ostrel-node program on an X display and a session bus (scripts/test.sh runs this binary
// under xvfb-run and dbus-run-session): its window, "--background", closing, the second launch,
// the lock without a bus, the start-up logs, the context-thread failure, and the page's bridge as a
// page script sees it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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
#include "fakes/loopback_http_server.hpp"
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
  void sign_in(const std::string& device_name, const std::string& relay_url = "ws://127.0.0.1:9/agent") {
    write_fresh_sign_in(config_dir());
    std::ofstream(config_dir() / "node-config.json")
        << json{{"schema", "ostrel.node.config.v1"}, {"relayUrl", relay_url},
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

  // The environment with the page's script hook (and, when given, another page loaded instead of
  // the node's own).
  std::vector<std::string> with_page_scripts(const std::string& url = "") const {
    fs::create_directories(dir_ / "scripts");
    std::vector<std::string> env = environment();
    set_variable(env, "OSTREL_NODE_TEST_SCRIPT_DIR", (dir_ / "scripts").string());
    if (!url.empty()) set_variable(env, "OSTREL_NODE_TEST_PAGE_URL", url);
    return env;
  }
  // Once `ready` (a script expression) holds in the loaded page, what `body` returned, or how it
  // failed; nothing when the page never got ready or never answered.
  std::optional<json> page_script(const std::string& ready, const std::string& body) {
    const std::string probe = "return document.readyState === \"complete\" && (" + ready + ");";
    const bool loaded = eventually([&] {
      const std::optional<json> reply = run_page_script(dir_ / "scripts", "ready" + std::to_string(++scripts_), probe, 10s);
      return reply && (*reply)["value"] == true;
    });
    if (!loaded) return std::nullopt;
    return run_page_script(dir_ / "scripts", "body", body, kProgramLimit);
  }

  int scripts_ = 0;
  X11Display display_;
};

// Shared by the page scripts: polls `done` every 50 ms for up to 30 s.
constexpr char kScriptHelpers[] = R"JS(
const bridge = window.ostrelBridge;
const until = async (done) => {
  const end = Date.now() + 30000;
  while (!(await done()) && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
  return done();
};
const rejection = async (command, args) => {
  try {
    await bridge.invoke(command, args);
    return null;
  } catch (error) {
    return error;
  }
};
)JS";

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

// RFC 3339 text of the time `ago` before now, as the relay writes its activity times.
std::string utc_time_ago(std::chrono::seconds ago) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

TEST_F(Desktop, SignedInTheWindowShowsTheRelaysActivity) {
  LoopbackHttpServer relay;
  const json fleet{{"activity",
                    json::array({json{{"id", "j2"}, {"kind", "image"}, {"status", "running"}, {"model", "flux-schnell"},
                                      {"label", "Portrait of a red fox"}, {"created_at", utc_time_ago(90s)}},
                                 json{{"id", "j1"}, {"kind", "music"}, {"status", "failed"},
                                      {"label", "Ambient loop"}, {"created_at", utc_time_ago(7300s)},
                                      {"completed_at", utc_time_ago(7200s)}, {"error", "out of memory"}}})}};
  relay.on("/api/fleet", [body = fleet.dump()](const RecordedRequest&) {
    return ServerReply::text(200, body, "application/json");
  });
  sign_in("studio", "ws://127.0.0.1:" + std::to_string(relay.port()) + "/agent");
  Launch launch({}, environment(), stderr_file());
  const std::optional<unsigned long> window = window_of(launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  EXPECT_TRUE(eventually([&] { return display_.viewable(*window); }));
  // The page, signed in, asks for the relay's activity through the node as soon as it has loaded.
  ASSERT_TRUE(eventually([&] {
    for (const RecordedRequest& request : relay.requests()) {
      if (request.method == "GET" && request.path == "/api/fleet") return true;
    }
    return false;
  })) << read_file(stderr_file());
  for (const RecordedRequest& request : relay.requests()) {
    if (request.path != "/api/fleet") continue;
    EXPECT_TRUE(request.header("authorization").value_or("").starts_with("Bearer ")) << "signed in";
  }
  const fs::path shot = fs::path(NODE_DESKTOP_OUTPUT_DIR) / "main-window-activity.png";
  fs::create_directories(shot.parent_path());
  std::this_thread::sleep_for(3s);  // let the page draw the list
  EXPECT_TRUE(display_.screenshot(*window, shot));
  std::printf("screenshot of the signed-in window: %s\n", shot.c_str());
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

TEST_F(Desktop, APageSeesTheCommandsRejectionTextsAsPlainStrings) {
  Launch launch({}, with_page_scripts(), stderr_file());
  const std::optional<json> result = page_script("!!window.ostrelBridge", std::string(kScriptHelpers) + R"JS(
return {
  notSignedIn: await rejection("start_node", { deviceName: "desk", models: [] }),
  badArgument: await rejection("start_node", { deviceName: 5, models: [] }),
  wrongCase: await rejection("Start_Node", {}),
  running: await bridge.invoke("node_running"),
};
)JS");
  ASSERT_TRUE(result) << read_file(stderr_file());
  EXPECT_EQ(*result, (json{{"ok", true}, {"value",
                            {{"notSignedIn", "sign in with pellmark first"},
                             {"badArgument",
                              "command `start_node`: invalid argument `deviceName`: invalid type: integer `5`, "
                              "expected a string"},
                             {"wrongCase", "command Start_Node not found"},
                             {"running", false}}}}));
}

TEST_F(Desktop, EventsFromTheNodesThreadReachThePageAndStartAfterStopSaysWaitingForWork) {
  sign_in("desk");
  // The stop and the start run on the node's executor thread, and so do their announcements; the
  // listener only ever sees them through the main context.
  Launch launch({}, with_page_scripts(), stderr_file());
  const std::optional<json> result = page_script("!!window.ostrelBridge", std::string(kScriptHelpers) + R"JS(
const seen = [];
await bridge.listen("node:control-status", (payload) => seen.push(payload));
await until(() => bridge.invoke("node_running"));
await bridge.invoke("stop_node");
await until(() => seen.length >= 1);
await until(async () => !(await bridge.invoke("node_running")));
const start = await rejection("start_node", { deviceName: "desk", models: [] });
await until(() => seen.length >= 2);
return { seen, start, running: await bridge.invoke("node_running") };
)JS");
  ASSERT_TRUE(result) << read_file(stderr_file());
  const json expected_seen = json::array(
      {{{"accepting", false}, {"message", "Stopping after current work"}, {"phase", "draining"}, {"running", true}},
       {{"accepting", true}, {"message", "Waiting for work"}, {"phase", "idle"}, {"running", true}}});
  EXPECT_EQ(*result, (json{{"ok", true}, {"value", {{"seen", expected_seen}, {"start", nullptr}, {"running", true}}}}));
}

TEST_F(Desktop, AMessageFromAnotherOriginIsRefusedAndRunsNothing) {
  // A foreign page reaches the message handler directly (the bridge's script is never put into it);
  // the save it asks for would write the settings file.
  const std::string message =
      R"({"kind":"invoke","command":"save_node_config","args":{"config":{"relayUrl":"ws://127.0.0.1:9/x",)"
      R"("deviceName":"foreign","models":[]}}})";
  Launch launch({}, with_page_scripts("data:text/html,<p>another origin</p>"), stderr_file());
  const std::optional<json> result =
      page_script("location.protocol === \"data:\"",
                  "return { bridge: typeof window.ostrelBridge, reply: await "
                  "window.webkit.messageHandlers.ostrel.postMessage(" + json(message).dump() + ") };");
  ASSERT_TRUE(result) << read_file(stderr_file());
  ASSERT_EQ((*result)["ok"], true) << result->dump();
  EXPECT_EQ((*result)["value"]["bridge"], "undefined");
  EXPECT_EQ(json::parse((*result)["value"]["reply"].get<std::string>()),
            (json{{"ok", false}, {"error", "messages are accepted only from the node's own page"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(config_dir() / "node-config.json")) << "the foreign save ran";
}

}  // namespace
}  // namespace node_test
