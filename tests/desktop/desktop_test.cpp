// The real ostrel-node program on an X display and a session bus (scripts/test.sh runs this binary
// under xvfb-run and dbus-run-session): its window, "--background", closing, the second launch,
// the lock without a bus, the start-up logs, the context-thread failure, and the page's bridge as a
// page script sees it, the window's compiled-in icon, the window process made only while the window
// is shown (and ended a while after it is hidden) with the node mapping no toolkit and ending it
// when killed itself, and the update framework beside the program with the Help menu's update item
// (and no Help menu without it).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/deviceauth/deviceauth.hpp"
#include "desktop/launch.hpp"
#include "desktop/x11_window.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/loopback_http_server.hpp"
#include "platform/process/linked_child.hpp"
#include "shell/window_messages.hpp"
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
  std::optional<json> page_script(const std::string& ready, const std::string& body,
                                  std::chrono::milliseconds limit = kProgramLimit) {
    const std::string probe = "return document.readyState === \"complete\" && (" + ready + ");";
    const bool loaded = eventually(
        [&] {
          const std::optional<json> reply =
              run_page_script(dir_ / "scripts", "ready" + std::to_string(++scripts_), probe, 10s);
          return reply && reply->value("value", json()) == true;  // a page that failed it has no value
        },
        limit);
    if (!loaded) return std::nullopt;
    return run_page_script(dir_ / "scripts", "body", body, kProgramLimit);
  }

  std::string status_message() const {
    std::string message;
    for (const json& e : events()) {
      if (e["event"] == "node:status") message = e["payload"].value("message", "");
    }
    return message;
  }

  // A signed-in node started in the background with `env`, online at its relay.
  struct OnlineNode {
    std::unique_ptr<FakeRelay> relay;
    std::unique_ptr<Launch> launch;
  };
  OnlineNode start_online(const std::vector<std::string>& env) {
    write_fresh_sign_in(config_dir());
    OnlineNode node;
    node.relay = std::make_unique<FakeRelay>(
        FakeRelayOptions{node_lib::deviceauth::load(config_dir() / "auth.json")->access_token, std::nullopt});
    sign_in("desk", node.relay->url());
    node.launch = std::make_unique<Launch>(std::vector<std::string>{"--background"}, env, stderr_file());
    const auto authenticating = [&] {
      for (const RelayFrame& frame : node.relay->frames()) {
        if (frame.type == "auth") return true;
      }
      return false;
    };
    EXPECT_TRUE(eventually(authenticating)) << read_file(stderr_file());
    EXPECT_TRUE(node.relay->send_text(R"({"type":"auth_result","success":true,"agent_id":"agent-1","user_id":"user-1"})"));
    EXPECT_TRUE(eventually([&] { return status_message() == "online"; })) << read_file(stderr_file());
    return node;
  }
  // A second launch, which shows the window.
  void show(const std::string& name) {
    Launch shower({}, environment(), dir_ / (name + "-stderr.txt"));
    EXPECT_EQ(shower.exit_status(), 0) << read_file(dir_ / (name + "-stderr.txt"));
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
  // The window's icon is the compiled-in 32 x 32 image, pixel for pixel (RGBA there, ARGB here).
  const std::string rgba = read_file(fs::path(NODE_ICON_DIR) / "32x32.rgba");
  ASSERT_EQ(rgba.size(), 4096u);
  std::vector<unsigned long> expected_icon{32, 32};
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned long>(static_cast<unsigned char>(rgba[i + k])); };
    expected_icon.push_back(byte(3) << 24 | byte(0) << 16 | byte(1) << 8 | byte(2));
  }
  EXPECT_TRUE(eventually([&] { return display_.icons(*window) == expected_icon; }))
      << "the window has " << display_.icons(*window).size() << " icon values";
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
  ASSERT_TRUE(eventually([&] { return node_started(); })) << read_file(stderr_file());
  // Started hidden: no window on the display at all until it is shown.
  EXPECT_FALSE(display_.find("ostrel node", launch.pid())) << "started hidden";
  const json saved = json::parse(read_file(config_dir() / "node-config.json"));
  EXPECT_EQ(saved["deviceName"], "ostrel node") << "an empty device name starts the node as ostrel node";
  for (const json& log : logs()) {
    // The relay of this test refuses connections; nothing else may be logged.
    EXPECT_TRUE(log["message"].get<std::string>().starts_with("connection ended: ")) << log.dump();
  }

  // A second launch, with "--background" too, shows the first one's window and starts nothing.
  Launch second({"--background"}, environment(), dir_ / "second-stderr.txt");
  EXPECT_EQ(second.exit_status(), 0) << read_file(dir_ / "second-stderr.txt");
  const std::optional<unsigned long> window = window_of(launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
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

// The shared libraries a process has mapped whose file name contains one of `names`.
std::vector<std::string> mapped_libraries(pid_t pid, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    const std::string file = line.substr(line.find_last_of(' ') + 1);
    for (const std::string& name : names) {
      if (file.find(name) != std::string::npos && std::find(out.begin(), out.end(), file) == out.end()) {
        out.push_back(file);
      }
    }
  }
  return out;
}

// What the program started besides its run host, below which its runs are.
std::vector<std::string> children_of(pid_t pid) { return children_besides_run_host(pid); }

const std::vector<std::string> kToolkitLibraries{"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                 "libEGL", "libGL", "libLLVM"};

TEST_F(Desktop, ABackgroundNodeMapsNoToolkitOrWebEngineAndHasNoChildUntilShown) {
  sign_in("desk");
  Launch launch({"--background"}, environment(), stderr_file());
  ASSERT_TRUE(eventually([&] { return node_started(); })) << read_file(stderr_file());
  ASSERT_FALSE(mapped_libraries(launch.pid(), {"libgio-2.0"}).empty()) << "the maps are read";
  // A while of running, its relay refusing it and the node reconnecting: never a child, never a
  // toolkit library.
  for (int look = 0; look < 20; ++look) {
    EXPECT_EQ(mapped_libraries(launch.pid(), kToolkitLibraries), std::vector<std::string>{});
    EXPECT_EQ(children_of(launch.pid()), std::vector<std::string>{});
    std::this_thread::sleep_for(100ms);
  }

  // Shown by a second launch: its window process is the one child, and it has the toolkit.
  Launch second({}, environment(), dir_ / "second-stderr.txt");
  EXPECT_EQ(second.exit_status(), 0) << read_file(dir_ / "second-stderr.txt");
  const std::optional<unsigned long> window = window_of(launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  EXPECT_TRUE(eventually([&] { return display_.viewable(*window); }));
  const std::optional<pid_t> window_pid = window_process(launch.pid());
  ASSERT_TRUE(window_pid);
  EXPECT_EQ(children_of(launch.pid()).size(), 1u) << ::testing::PrintToString(children_of(launch.pid()));
  EXPECT_FALSE(mapped_libraries(*window_pid, {"libgtk-3", "libwebkit2gtk"}).empty());
  EXPECT_EQ(mapped_libraries(launch.pid(), kToolkitLibraries), std::vector<std::string>{}) << "the node still has none";
}

TEST_F(Desktop, TheNodeKilledTakesItsWindowProcessWithItWithinASecond) {
  Launch launch({}, environment(), stderr_file());
  ASSERT_TRUE(window_of(launch)) << read_file(stderr_file());
  const std::optional<pid_t> window_pid = window_process(launch.pid());
  ASSERT_TRUE(window_pid);
  // The node alone, as a crash or the system's out-of-memory killer ends it: not its process group.
  ASSERT_EQ(::kill(launch.pid(), SIGKILL), 0);
  EXPECT_EQ(launch.exit_status(), 128 + SIGKILL);
  const auto gone = [&] {
    for (const ProcessInfo& p : processes()) {
      if (p.pid == *window_pid && p.state != 'Z') return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(gone, 1s)) << "the window process outlived the node";
}

// The state letter of process `pid` ('T' stopped), or 0 when it is gone.
char state_of(pid_t pid) {
  for (const ProcessInfo& p : processes()) {
    if (p.pid == pid) return p.state;
  }
  return 0;
}

std::vector<std::string> window_warnings(const std::vector<json>& logs) {
  std::vector<std::string> out;
  for (const json& log : logs) {
    const std::string message = log.value("message", "");
    if (message.starts_with("the window process")) out.push_back(log.value("level", "") + ": " + message);
  }
  return out;
}

// A window process stopped before it says "ready" (the test hook stops it before it opens the
// display), as a stuck one would be: the node goes online without it, and a terminating signal ends
// the program at once, whether it comes before the node has begun or while it runs.
TEST_F(Desktop, AWindowProcessStoppedInItsStartHoldsNeitherTheNodeNorTheProgramsEnd) {
  sign_in("desk");
  std::vector<std::string> env = environment();
  set_variable(env, "OSTREL_NODE_TEST_WINDOW_STOP", "1");
  for (const bool online : {false, true}) {
    SCOPED_TRACE(online ? "a quit once the node runs" : "a quit a second after the start");
    fs::remove(events_file());
    const auto began = std::chrono::steady_clock::now();
    Launch launch({}, env, stderr_file());
    std::optional<pid_t> window;
    ASSERT_TRUE(eventually([&] { return (window = window_process(launch.pid())) && state_of(*window) == 'T'; }, 30s))
        << read_file(stderr_file());
    if (online) {
      ASSERT_TRUE(eventually([&] { return node_started(); }, 20s)) << "the node waited for its window process";
      EXPECT_EQ(state_of(*window), 'T') << "online only once the window process had gone";
    } else {
      std::this_thread::sleep_until(began + 1s);
    }
    const auto quit = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
    EXPECT_EQ(launch.exit_status(20s), 0) << read_file(stderr_file());
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 10s) << "the end waited for the window process";
    EXPECT_TRUE(eventually([&] { return ::kill(*window, 0) != 0; }, 2s)) << "the window process outlived the program";
    EXPECT_EQ(window_warnings(logs()), std::vector<std::string>{}) << "an end the node asked for";
  }
}

// One that never gets ready is killed at its start's limit with one warning, and the node runs on. The
// show waiting for it starts another, which stops too: after the third the node stops trying and says
// so once.
TEST_F(Desktop, AWindowProcessThatNeverGetsReadyIsKilledAtItsLimitWithOneWarning) {
  sign_in("desk");
  std::vector<std::string> env = environment();
  set_variable(env, "OSTREL_NODE_TEST_WINDOW_STOP", "1");
  set_variable(env, "OSTREL_NODE_TEST_WINDOW_START_MS", "6000");
  Launch launch({}, env, stderr_file());
  std::optional<pid_t> window;
  ASSERT_TRUE(eventually([&] { return (window = window_process(launch.pid())) && state_of(*window) == 'T'; }, 30s))
      << read_file(stderr_file());
  ASSERT_TRUE(eventually([&] { return node_started(); }, 20s)) << read_file(stderr_file());
  ASSERT_TRUE(eventually([&] { return window_process(launch.pid()) != window; }, 30s));
  // Its end is awaited on the main loop, which may start the next one first.
  EXPECT_TRUE(eventually([&] { return ::kill(*window, 0) != 0; }, 2s)) << "reaped";
  const std::string not_started = "warning: the window process did not start: nothing came over the link within 6000 ms";
  const std::string limit =
      "warning: the window process did not get ready 3 times in a row: it is not started again until the next show";
  ASSERT_TRUE(eventually([&] { return window_warnings(logs()).size() == 4; }, 60s))
      << ::testing::PrintToString(window_warnings(logs()));
  EXPECT_FALSE(window_process(launch.pid()));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(window_warnings(logs()), (std::vector<std::string>{not_started, not_started, not_started, limit}));
  EXPECT_FALSE(window_process(launch.pid())) << "none started after the third before the next show";
  EXPECT_FALSE(launch.exit_status(0ms)) << read_file(stderr_file());
  ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
  EXPECT_EQ(launch.exit_status(20s), 0) << read_file(stderr_file());
}

// The window program started with its link by a process that is not its parent (the node that
// started it ended before it could tie its end to the node's): it ends at once and shows nothing.
// Started by its parent, it opens the display and says "ready".
TEST_F(Desktop, AWindowProcessWhoseNodeHasGoneEndsAtOnce) {
  for (const bool parent_gone : {true, false}) {
    SCOPED_TRACE(parent_gone ? "another parent" : "its parent");
    node_lib::Result<node_lib::platform::SocketPair> link = node_lib::platform::socket_pair();
    ASSERT_TRUE(link) << link.error().message();
    const pid_t named = parent_gone ? ::getppid() : ::getpid();
    node_lib::Result<pid_t> pid = node_lib::platform::start_linked_child(
        NODE_WINDOW_PROGRAM, {std::string(node_lib::window_messages::kParentFlag) + std::to_string(named)},
        link->second.fd, node_lib::window_messages::kLinkFd);
    ASSERT_TRUE(pid) << pid.error().message();
    link->second.reset();
    // What comes over the link before it ends (or, from one that runs, its first frame).
    std::string received;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{.fd = link->first.fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char piece[4096];
      const ssize_t n = ::read(link->first.fd, piece, sizeof piece);
      if (n <= 0) break;
      received.append(piece, static_cast<std::size_t>(n));
      if (received.size() < 4) continue;
      std::size_t length = 0;
      for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(received[static_cast<std::size_t>(i)]);
      if (received.size() >= 4 + length) break;
    }
    link->first.reset();  // a running one ends with its link
    std::optional<node_lib::platform::ExitStatus> status =
        node_lib::platform::reap_until(*pid, -1, std::chrono::steady_clock::now() + 20s);
    if (!status) {
      ::kill(*pid, SIGKILL);
      status = node_lib::platform::reap_until(*pid, -1, std::chrono::steady_clock::time_point::max());
    }
    if (parent_gone) {
      EXPECT_EQ(received, "") << "it spoke to a node that is gone";
      EXPECT_EQ(status->exit_code(), 1) << status->to_string();
    } else {
      ASSERT_GE(received.size(), 4u);
      EXPECT_EQ(received.substr(4), R"({"type":"ready"})");
      EXPECT_EQ(status->exit_code(), 0) << status->to_string();
    }
  }
}

// The running processes below `root` whose name contains "WebKit": the web engine's own, which
// serve the page.
std::vector<std::string> web_engine_processes(pid_t root) {
  const std::vector<ProcessInfo> all = processes();
  std::vector<pid_t> below{root};
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (const ProcessInfo& entry : all) {
      if (entry.ppid == below[i]) below.push_back(entry.pid);
    }
  }
  std::vector<std::string> out;
  for (const ProcessInfo& entry : all) {
    const bool descendant = std::find(below.begin() + 1, below.end(), entry.pid) != below.end();
    if (descendant && entry.state != 'Z' && entry.name.find("WebKit") != std::string::npos) {
      out.push_back(std::to_string(entry.pid) + " " + entry.name);
    }
  }
  return out;
}

// The unique name on the session bus of the connection that process `pid` holds, if it holds one.
std::optional<std::string> bus_name_of(GDBusConnection* bus, pid_t pid) {
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names == nullptr) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const char* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) found = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// The window process of `program` on the session bus, where its window's menus and actions are.
std::optional<std::string> window_bus_name(pid_t program) {
  const std::optional<pid_t> window = window_process(program);
  if (!window) return std::nullopt;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  std::optional<std::string> name;
  eventually([&] { return (name = bus_name_of(bus, *window)).has_value(); }, 10s);
  g_object_unref(bus);
  return name;
}

// Activates the main window's action `name` over the session bus, as its menu item does; false when
// the program's window process did not answer.
bool activate_window_action(pid_t program, const std::string& name) {
  const std::optional<std::string> window = window_bus_name(program);
  if (!window) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, window->c_str(), "/com/ostrel/node/window/1", "org.gtk.Actions", "Activate",
      g_variant_new("(s@ava{sv})", name.c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0), nullptr),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

TEST_F(Desktop, ABackgroundNodeHasAPageOnlyWhileShownAndAWhileAfterAndEachNewPageShowsItsState) {
  write_fresh_sign_in(config_dir());
  FakeRelay relay(FakeRelayOptions{node_lib::deviceauth::load(config_dir() / "auth.json")->access_token, std::nullopt});
  sign_in("desk", relay.url());
  std::vector<std::string> env = with_page_scripts();
  set_variable(env, "OSTREL_NODE_TEST_VIEW_RELEASE_MS", "300");
  const auto auths = [&] {
    std::size_t count = 0;
    for (const RelayFrame& frame : relay.frames()) count += frame.type == "auth" ? 1 : 0;
    return count;
  };
  const auto phase_is = [](const std::string& text) {
    return "document.querySelector(\".phase\")?.textContent === " + json(text).dump();
  };

  Launch launch({"--background"}, env, stderr_file());
  ASSERT_TRUE(eventually([&] { return auths() == 1; })) << read_file(stderr_file());
  ASSERT_TRUE(relay.send_text(R"({"type":"auth_result","success":true,"agent_id":"agent-1","user_id":"user-1"})"));
  ASSERT_TRUE(eventually([&] { return status_message() == "online"; })) << read_file(stderr_file());
  EXPECT_FALSE(display_.find("ostrel node", launch.pid()));
  EXPECT_EQ(web_engine_processes(launch.pid()), std::vector<std::string>{}) << "a page never shown was made";
  // Without a page a script waits in the directory; there is no window whose edit actions could act.
  EXPECT_FALSE(run_page_script(dir_ / "scripts", "early", "return 1 + 1;", 1s));
  EXPECT_TRUE(fs::exists(dir_ / "scripts" / "early.js"));
  EXPECT_FALSE(window_process(launch.pid()));
  EXPECT_FALSE(launch.exit_status(100ms)) << read_file(stderr_file());

  // Shown by a second launch: a working page that shows the node online, and the waiting script ran.
  show("second");
  std::optional<unsigned long> window = window_of(launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  EXPECT_TRUE(eventually([&] { return display_.viewable(*window); }));
  const std::optional<json> first = page_script(phase_is("online"), "return await window.ostrelBridge.invoke(\"node_running\");");
  ASSERT_TRUE(first) << read_file(stderr_file());
  EXPECT_EQ(*first, (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(json::parse(read_file(dir_ / "scripts" / "early.json"), nullptr, false), (json{{"ok", true}, {"value", 2}}));
  EXPECT_FALSE(web_engine_processes(launch.pid()).empty()) << "the page has a web process";

  // Hidden for longer than the end delay: the window process, its page and its web process are gone.
  display_.request_close(*window);
  EXPECT_TRUE(eventually([&] { return !display_.viewable(*window); }));
  EXPECT_TRUE(eventually([&] { return web_engine_processes(launch.pid()).empty(); }))
      << ::testing::PrintToString(web_engine_processes(launch.pid()));
  EXPECT_TRUE(eventually([&] { return !window_process(launch.pid()); }));
  // Meanwhile the node's state changes: the relay drops it and leaves its next sign-in unanswered.
  ASSERT_TRUE(relay.drop());
  ASSERT_TRUE(eventually([&] { return auths() == 2 && status_message() == "authenticating with Relay"; }))
      << status_message();
  EXPECT_FALSE(launch.exit_status(100ms)) << read_file(stderr_file());

  // Shown again: a new page that works and shows the state of now; the edit actions act on it.
  show("third");
  window = window_of(launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  EXPECT_TRUE(eventually([&] { return display_.viewable(*window); }));
  const std::optional<json> again = page_script(phase_is("authenticating with Relay"),
                                                "return await window.ostrelBridge.invoke(\"node_running\");");
  ASSERT_TRUE(again) << status_message() << "\n" << read_file(stderr_file());
  EXPECT_EQ(*again, (json{{"ok", true}, {"value", true}}));
  EXPECT_TRUE(activate_window_action(launch.pid(), "select-all"));
  int probes = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const std::optional<json> selected = run_page_script(
            dir_ / "scripts", "selected" + std::to_string(++probes),
            "return window.getSelection().toString().includes(\"ostrel Node\");", 10s);
        return selected && (*selected)["value"] == true;
      },
      20s))
      << "select-all did not reach the new page";
}

// The signals a process ignores, from its status in /proc (bit N-1 for signal N); nothing once it is gone.
std::optional<unsigned long long> ignored_signals(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}
constexpr unsigned long long kSigpipeBit = 1ull << (SIGPIPE - 1);

// A program the page opened for the user (the desktop's browser for a link) is the user's: a quit
// leaves it running, whether the window was still shown or its process had ended long before and
// the browser had been handed on, and whatever the browser does to itself (a session of its own, its
// argv and environment block rewritten as it sets its process titles). Debian's Chromium too.
TEST_F(Desktop, AProgramThePageOpenedOutlivesAQuitShownOrAfterTheWindowProcessEnded) {
  struct Browser {
    const char* name;
    std::string exec;  // the handler's last line; "$@" is the link
  };
  const fs::path profile = dir_ / "chromium-profile";
  std::vector<Browser> browsers{
      {"a stand-in", "exec sleep 60"},
      {"a stand-in in a session of its own that rewrites its argv and environment",
       "exec " + node_test::fake_program("fake_child").string() + " disguise sleep 60000"},
  };
  if (fs::exists("/usr/bin/chromium")) {
    browsers.push_back({"Chromium", "exec /usr/bin/chromium --no-sandbox --no-first-run --disable-gpu --user-data-dir=" +
                                        profile.string() + " \"$@\""});
  }
  sign_in("desk");
  std::vector<std::string> env = with_page_scripts();
  set_variable(env, "OSTREL_NODE_TEST_VIEW_RELEASE_MS", "300");
  for (const Browser& kind : browsers) {
   for (const bool window_ended : {false, true}) {
    SCOPED_TRACE(std::string(kind.name) + (window_ended ? ", after the window process ended" : ", with the window shown"));
    // The desktop's https handler, in this case's own directories: it records its id and runs on.
    const fs::path browser_pid = dir_ / "browser.pid";
    const fs::path browser = dir_ / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\necho $$ > \"" << browser_pid.string() << ".new\"\nmv \""
                           << browser_pid.string() << ".new\" \"" << browser_pid.string() << "\"\n" << kind.exec << "\n";
    fs::permissions(browser, fs::perms::owner_all);
    register_browser(dir_.path(), browser);
    fs::remove(browser_pid);
    Launch launch({}, env, stderr_file());
    const std::optional<unsigned long> window = window_of(launch);
    ASSERT_TRUE(window) << read_file(stderr_file());
    const std::optional<json> opened =
        page_script("true", "await window.ostrelBridge.openUrl(\"https://example.invalid/sign-in\"); return true;");
    ASSERT_EQ(opened, (json{{"ok", true}, {"value", true}})) << read_file(stderr_file());
    ASSERT_TRUE(eventually([&] { return fs::exists(browser_pid); }, 30s)) << "the browser never started";
    const pid_t pid = std::stoi(read_file(browser_pid));
    struct KillAtExit {
      pid_t pid;
      ~KillAtExit() { ::kill(pid, SIGKILL); }
    } kill_at_exit{pid};
    // Running for a while first, as a browser that has set its titles.
    std::this_thread::sleep_for(1s);
    if (window_ended) {
      const std::optional<pid_t> window_pid = window_process(launch.pid());
      display_.request_close(*window);
      ASSERT_TRUE(eventually([&] { return !window_process(launch.pid()); })) << "the window process did not end";
      const auto parent = [&] {
        for (const ProcessInfo& p : processes()) {
          if (p.pid == pid) return p.ppid;
        }
        return 0;
      };
      ASSERT_TRUE(eventually([&] { return parent() != 0 && parent() != window_pid; }, 10s)) << "handed on";
      EXPECT_NE(parent(), launch.pid()) << "the node adopts nothing";
    }
    ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
    EXPECT_EQ(launch.exit_status(30s), 0) << read_file(stderr_file());
    // A kill would have come before the program's exit; a while later it still runs.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(state_of(pid) != 0 && state_of(pid) != 'Z') << "the browser did not outlive the quit";
   }
  }
}

// The node ignores SIGPIPE from its start (a peer that resets a connection during a file's send ends
// that send, not the node), before it has started any child; the window process it starts, whose
// opener starts the user's programs, has the default.
TEST_F(Desktop, TheNodeIgnoresBrokenPipesFromItsStartAndItsWindowProcessDoesNot) {
  sign_in("desk");
  {
    // Without a session bus, whose library would ignore it for its own sake.
    Launch launch({"--background"}, environment(false), stderr_file());
    ASSERT_TRUE(eventually([&] { return node_started(); })) << read_file(stderr_file());
    ASSERT_EQ(children_of(launch.pid()), std::vector<std::string>{}) << "no child started yet";
    const std::optional<unsigned long long> node = ignored_signals(launch.pid());
    ASSERT_TRUE(node);
    EXPECT_NE(*node & kSigpipeBit, 0u) << "SIGPIPE not ignored by the node";
    ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
    EXPECT_EQ(launch.exit_status(30s), 0) << read_file(stderr_file());
  }
  Launch launch({}, environment(), stderr_file());
  std::optional<pid_t> window;
  ASSERT_TRUE(eventually([&] { return (window = window_process(launch.pid())).has_value(); }))
      << read_file(stderr_file());
  const std::optional<unsigned long long> shown = ignored_signals(*window);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown & kSigpipeBit, 0u) << "SIGPIPE ignored by the window process";
}

// The page's own web process below `program` (the network process serves it beside), if there is one.
std::optional<pid_t> page_web_process(pid_t program) {
  for (const std::string& entry : web_engine_processes(program)) {
    if (entry.find(" WebKitWebProces") != std::string::npos) return std::stoi(entry);
  }
  return std::nullopt;
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(Desktop, AKilledWebProcessIsOneWarningAndTheSameWindowProcessLoadsThePageAgainWithTheNodesState) {
  const OnlineNode node = start_online(with_page_scripts());
  ASSERT_FALSE(HasFailure());
  const pid_t program = node.launch->pid();
  show("second");
  const std::optional<unsigned long> window = window_of(*node.launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  const std::string online = "document.querySelector(\".phase\")?.textContent === \"online\"";
  const std::string running = "return await window.ostrelBridge.invoke(\"node_running\");";
  ASSERT_EQ(page_script(online, running), (json{{"ok", true}, {"value", true}})) << read_file(stderr_file());
  const std::optional<pid_t> window_pid = window_process(program);
  const std::optional<pid_t> web = page_web_process(program);
  ASSERT_TRUE(window_pid && web) << ::testing::PrintToString(web_engine_processes(program));

  // As a crash of the web engine ends it.
  ASSERT_EQ(::kill(*web, SIGKILL), 0);
  // A new page in the same window process, with the state the node kept (no node:status has been
  // sent since), answering within a few seconds.
  const auto killed = std::chrono::steady_clock::now();
  const std::optional<json> again = page_script(online, running, 15s);
  EXPECT_EQ(again, (json{{"ok", true}, {"value", true}})) << read_file(stderr_file());
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
  EXPECT_EQ(window_process(program), window_pid);
  const std::optional<pid_t> new_web = page_web_process(program);
  EXPECT_TRUE(new_web && *new_web != *web) << ::testing::PrintToString(web_engine_processes(program));
  EXPECT_TRUE(display_.viewable(*window));
  EXPECT_EQ(lines_with(read_file(stderr_file()), "web process crashed"), 1u) << read_file(stderr_file());
  for (const json& line : logs()) EXPECT_EQ(line.dump().find("window process"), std::string::npos) << line;
}

// What a person saw of the window of `program` (found when `window` is not yet known) from its
// mapping until a frame showed the online mark (`online`), or one did not: every frame read, and
// those that showed the sign-in button.
struct Frames {
  std::size_t read = 0;
  std::size_t with_sign_in = 0;
  bool reached = false;
};
Frames read_frames(const X11Display& display, pid_t program, std::optional<unsigned long>& window, bool online,
                   std::chrono::milliseconds limit = kProgramLimit) {
  // The sign-in button's blue, and the online mark's green.
  const std::vector<unsigned long> colours{0x255fcb, 0x31ae74};
  Frames frames;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!frames.reached && std::chrono::steady_clock::now() < deadline) {
    if (!window) window = display.find("ostrel node", program);
    const std::optional<std::vector<std::size_t>> counts =
        window && display.viewable(*window) ? display.count_colours(*window, colours) : std::nullopt;
    if (!counts) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    ++frames.read;
    frames.with_sign_in += (*counts)[0] > 0 ? 1 : 0;
    frames.reached = ((*counts)[1] > 0) == online;
  }
  return frames;
}

TEST_F(Desktop, EveryNewWindowProcessShowsASignedInOnlineNodeFromItsFirstFrame) {
  std::vector<std::string> env = with_page_scripts();
  set_variable(env, "OSTREL_NODE_TEST_VIEW_RELEASE_MS", "300");
  const OnlineNode node = start_online(env);
  ASSERT_FALSE(HasFailure());
  const pid_t program = node.launch->pid();
  // The first show, then one after the first window process has ended.
  for (const std::string name : {"second", "third"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(window_process(program));
    show(name);
    // Every frame from the window's mapping until it shows the online mark.
    std::optional<unsigned long> window;
    const Frames frames = read_frames(display_, program, window, true);
    ASSERT_TRUE(frames.reached) << read_file(stderr_file());
    EXPECT_EQ(frames.with_sign_in, 0u) << "of " << frames.read << " frames";
    const std::optional<json> shown = page_script(
        "document.querySelector(\".phase\")?.textContent === \"online\"",
        "return document.querySelector(\".signed-out\") === null && document.querySelectorAll(\".tab\").length > 0;");
    EXPECT_EQ(shown, (json{{"ok", true}, {"value", true}})) << read_file(stderr_file());

    // Hidden for longer than the end delay: its window process ends.
    display_.request_close(*window);
    EXPECT_TRUE(eventually([&] { return !window_process(program); })) << read_file(stderr_file());
  }
  EXPECT_EQ(lines_with(read_file(stderr_file()), "did not draw"), 0u) << read_file(stderr_file());
}

// ---------------------------------------------------------------------------------------------------
// The page's web process ending, and a page slower than the window's limit.

const std::string kOnline = "document.querySelector(\".phase\")?.textContent === \"online\"";
const std::string kRunning = "return await window.ostrelBridge.invoke(\"node_running\");";

// The page's first answers come after the window's limit: the window is mapped at the limit, yet no
// frame shows the page's signed-out defaults, neither then nor after its web process is killed and
// the page loads again (its answers as slow).
TEST_F(Desktop, APageSlowerThanTheLimitAndAReloadedPageShowNoStateBeforeTheyHaveDrawnFromTheNode) {
  std::vector<std::string> env = with_page_scripts();
  set_variable(env, "OSTREL_NODE_TEST_ANSWER_DELAY_MS", "4500");
  const OnlineNode node = start_online(env);
  ASSERT_FALSE(HasFailure());
  const pid_t program = node.launch->pid();
  show("second");
  std::optional<unsigned long> window;
  const Frames first = read_frames(display_, program, window, true);
  ASSERT_TRUE(first.reached) << read_file(stderr_file());
  EXPECT_EQ(first.with_sign_in, 0u) << "of " << first.read << " frames";
  EXPECT_EQ(lines_with(read_file(stderr_file()), "did not draw within 3000 ms"), 1u) << read_file(stderr_file());

  const std::optional<pid_t> web = page_web_process(program);
  ASSERT_TRUE(web) << ::testing::PrintToString(web_engine_processes(program));
  ASSERT_EQ(::kill(*web, SIGKILL), 0);
  const Frames gone = read_frames(display_, program, window, false, 20s);
  ASSERT_TRUE(gone.reached) << read_file(stderr_file());
  const Frames again = read_frames(display_, program, window, true);
  ASSERT_TRUE(again.reached) << read_file(stderr_file());
  EXPECT_EQ(gone.with_sign_in + again.with_sign_in, 0u) << "of " << gone.read + again.read << " frames";
  EXPECT_EQ(page_script(kOnline, kRunning), (json{{"ok", true}, {"value", true}})) << read_file(stderr_file());
}

// Every new web process killed a second after it appears: the page is loaded again twice, then the
// window process stops, says so once in the page's log, and its own error view's Reload loads the
// page afresh.
TEST_F(Desktop, AWebProcessThatEndsAtEveryLoadIsLoadedAgainTwiceThenReloadedOnlyWhenAskedFor) {
  const OnlineNode node = start_online(with_page_scripts());
  ASSERT_FALSE(HasFailure());
  const pid_t program = node.launch->pid();
  show("second");
  const std::optional<unsigned long> window = window_of(*node.launch);
  ASSERT_TRUE(window) << read_file(stderr_file());
  ASSERT_EQ(page_script(kOnline, kRunning), (json{{"ok", true}, {"value", true}})) << read_file(stderr_file());
  const std::optional<pid_t> window_pid = window_process(program);

  // Each web process seen is killed a second later (not at its very start, which the web engine
  // does not survive).
  std::vector<pid_t> killed;
  const auto kill_new_ones = [&](std::size_t up_to, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<pid_t> seen;
    auto seen_at = std::chrono::steady_clock::now();
    while (killed.size() < up_to && std::chrono::steady_clock::now() < deadline) {
      const std::optional<pid_t> web = page_web_process(program);
      if (web && web != seen && std::find(killed.begin(), killed.end(), *web) == killed.end()) {
        seen = web;
        seen_at = std::chrono::steady_clock::now();
      }
      if (seen && std::chrono::steady_clock::now() - seen_at >= 1s) {
        ASSERT_EQ(::kill(*seen, SIGKILL), 0);
        killed.push_back(*std::exchange(seen, std::nullopt));
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  kill_new_ones(3, 60s);
  ASSERT_EQ(killed.size(), 3u) << read_file(stderr_file());
  kill_new_ones(4, 10s);  // the back-off is far shorter
  EXPECT_EQ(killed.size(), 3u) << "loaded again after the third end";
  EXPECT_EQ(page_web_process(program), std::nullopt);
  EXPECT_EQ(window_process(program), window_pid);
  EXPECT_TRUE(display_.viewable(*window));
  const std::string warning =
      "the page's web process ended 3 times within a minute; the page is not loaded again until Reload is chosen";
  EXPECT_TRUE(eventually([&] { return !logs().empty(); }, 5s));
  EXPECT_EQ(logs(), (std::vector<json>{{{"level", "warning"}, {"message", warning}}}));
  EXPECT_EQ(lines_with(read_file(stderr_file()), "web process crashed"), 3u) << read_file(stderr_file());
  // The window process's own view over the dead page: no online mark shows through.
  EXPECT_EQ(display_.count_colours(*window, {0x31ae74}), std::vector<std::size_t>{0});
  const fs::path shot = fs::path(NODE_DESKTOP_OUTPUT_DIR) / "page-error-view.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(display_.screenshot(*window, shot));
  std::printf("screenshot of the error view: %s\n", shot.c_str());

  // The error view's Reload: the page afresh, online, in the same window process.
  EXPECT_TRUE(activate_window_action(program, "reload-page"));
  EXPECT_EQ(page_script(kOnline, kRunning, 30s), (json{{"ok", true}, {"value", true}})) << read_file(stderr_file());
  EXPECT_EQ(window_process(program), window_pid);
  EXPECT_EQ(logs().size(), 1u);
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

// A file system mounted inside the old tree stays whoever runs the program, root too. The mount is
// the program's own, made in a mount namespace of its own, so it goes when the program ends.
TEST_F(Desktop, AFailingLegacyCleanUpIsOneWarning) {
  const fs::path runtime = config_dir() / "runtime";
  const fs::path point = runtime / "models" / "mnt";
  fs::create_directories(point);
  node_test::write_text(runtime / "old", "legacy");
  Launch launch({point.string(), NODE_PROGRAM}, environment(), stderr_file(),
                node_test::fake_program("in_mount_namespace").string());
  ASSERT_TRUE(eventually([&] { return logs().size() >= 2 || launch.exit_status(0ms); })) << read_file(stderr_file());
  if (launch.exit_status(0ms) == 125 && ::geteuid() != 0) {
    GTEST_SKIP() << "this system gives a user no mount namespace: " << read_file(stderr_file());
  }
  const std::vector<json> all = logs();
  ASSERT_EQ(all.size(), 2u) << read_file(stderr_file());
  EXPECT_EQ(all[0], (json{{"level", "warning"},
                          {"message", "legacy executor cleanup failed: failed to remove " + runtime.string() +
                                          ": another file system is mounted at " + point.string()}}));
  EXPECT_EQ(all[1]["message"], "sign in with pellmark first");
  EXPECT_FALSE(fs::exists(runtime / "old"));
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

TEST_F(Desktop, WithoutADisplayTheProgramExitsWith101AndSaysWhy) {
  std::vector<std::string> env = environment();
  set_variable(env, "DISPLAY", ":9999");
  Launch launch({}, env, stderr_file());
  EXPECT_EQ(launch.exit_status(), 101);
  EXPECT_NE(read_file(stderr_file()).find("ostrel-node: the application failed to run: cannot open display: :9999"),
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
  // listener only ever sees them through the main context. The launch's start announced the open
  // gate, live or (when it went out before the page listened) as the shell's replay.
  Launch launch({}, with_page_scripts(), stderr_file());
  const std::optional<json> result = page_script("!!window.ostrelBridge", std::string(kScriptHelpers) + R"JS(
const seen = [];
await until(() => bridge.invoke("node_running"));
await bridge.listen("node:control-status", (payload) => seen.push(payload));
await until(() => seen.length >= 1);
await bridge.invoke("stop_node");
await until(() => seen.length >= 3);
await until(async () => !(await bridge.invoke("node_running")));
const start = await rejection("start_node", { deviceName: "desk", models: [] });
await until(() => seen.length >= 4);
return { seen, start, running: await bridge.invoke("node_running") };
)JS");
  ASSERT_TRUE(result) << read_file(stderr_file());
  const json resume = {{"accepting", true}, {"message", "Waiting for work"}, {"phase", "idle"}, {"running", true}};
  const json expected_seen = json::array(
      {resume,
       {{"accepting", false}, {"message", "Stopping after current work"}, {"phase", "draining"}, {"running", true}},
       {{"accepting", false}, {"message", "stopped"}, {"phase", "stopped"}, {"running", false}}, resume});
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

// The program's exported menu bar and actions on the session bus, read the way a desktop's menu
// host reads them: its window process's, which holds the window and the menus.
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
  // Reads the menus of `program`'s window process from now on; false when it has none on the bus.
  bool attach(pid_t program) {
    const std::optional<std::string> name = window_bus_name(program);
    name_ = name.value_or("");
    return name.has_value();
  }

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
    GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), kObjectPath, "org.gtk.Actions", "Describe",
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
        bus_, name_.c_str(), kObjectPath, "org.gtk.Actions", "Activate",
        g_variant_new("(sava{sv})", action.c_str(), &parameters, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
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
    GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), "/com/ostrel/node/menus/menubar", "org.gtk.Menus",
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
  std::string name_;
};

// The program installed in a folder of its own, as a user's installation lies: the program with its
// window program, and beside it the update-signing key and the frameworks folder with the (fake)
// update framework.
class DesktopUpdates : public Desktop {
 protected:
  fs::path install(bool with_key, bool with_framework) {
    const fs::path dir = dir_ / "installed";
    fs::create_directories(dir / "frameworks");
    const fs::path program = dir / "ostrel-node";
    for (const auto& [built, placed] : {std::pair<fs::path, fs::path>{NODE_PROGRAM, program},
                                        std::pair<fs::path, fs::path>{NODE_WINDOW_PROGRAM, dir / "ostrel-node-window"}}) {
      std::error_code ec;
      fs::create_hard_link(built, placed, ec);
      if (ec) fs::copy_file(built, placed);
    }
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
    ASSERT_TRUE(menus_.attach(launch->pid())) << "the window process is not on the bus";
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
  EXPECT_FALSE(menus_.submenu("Help")) << "no empty Help menu";
  EXPECT_FALSE(menus_.action_enabled("menu-event")) << "no menu-event handler";
}

TEST_F(DesktopUpdates, WithoutTheKeyNoLineAndNoUpdateItem) {
  ASSERT_TRUE(menus_.open());
  const fs::path program = install(false, true);
  std::optional<Launch> launch;
  launch_and_wait(launch, program);
  EXPECT_TRUE(update_lines().empty()) << read_file(stderr_file());
  EXPECT_FALSE(fs::exists(control() / "journal")) << "the framework was not started";
  EXPECT_FALSE(menus_.submenu("Help")) << "no empty Help menu";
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

// The window process as the node keeps it while its window is shown: started again when it ends
// without the node ending it (a crash, the web engine's fatal error, a start the node gave up on),
// within a limit, and never for a window that is not shown; and the menu's keys.

// A shown window on the display, mapped, of a window process other than `old` (of none, by default).
std::optional<pid_t> shown_window_process(const X11Display& display, pid_t program, std::optional<pid_t> old = {}) {
  std::optional<pid_t> pid;
  std::optional<unsigned long> window;
  const bool shown = eventually([&] {
    pid = window_process(program);
    if (!pid || pid == old) return false;
    window = display.find("ostrel node", *pid);
    return window && display.viewable(*window);
  });
  return shown ? pid : std::nullopt;
}

TEST_F(Desktop, AShownWindowsProcessThatEndsIsStartedAgainWithinALimitAndAHiddenOneIsNot) {
  sign_in("desk");
  Launch launch({"--background"}, environment(), stderr_file());
  ASSERT_TRUE(eventually([&] { return node_started(); })) << read_file(stderr_file());
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(window_process(launch.pid())) << "never shown";

  // Shown, then hidden by a close: its end brings nothing back.
  show("second");
  std::optional<pid_t> shown = shown_window_process(display_, launch.pid());
  ASSERT_TRUE(shown) << read_file(stderr_file());
  const std::optional<unsigned long> window = display_.find("ostrel node", *shown);
  ASSERT_TRUE(window);
  display_.request_close(*window);
  ASSERT_TRUE(eventually([&] { return !display_.viewable(*window); }));
  ASSERT_EQ(::kill(*shown, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return window_warnings(logs()).size() == 1; }));
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(window_process(launch.pid())) << "a hidden window was shown again";

  // Shown: its end (the web engine's fatal error, a kill) brings a new one with the window mapped.
  show("third");
  shown = shown_window_process(display_, launch.pid());
  ASSERT_TRUE(shown) << read_file(stderr_file());
  for (const int signal : {SIGTRAP, SIGKILL}) {
    SCOPED_TRACE(signal);
    const pid_t ended = *shown;
    ASSERT_EQ(::kill(ended, signal), 0);
    shown = shown_window_process(display_, launch.pid(), ended);
    ASSERT_TRUE(shown) << read_file(stderr_file());
  }
  // The third end within the minute: none started, and one warning that says why.
  ASSERT_EQ(::kill(*shown, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return window_warnings(logs()).size() == 5; }, 20s))
      << ::testing::PrintToString(window_warnings(logs()));
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(window_process(launch.pid())) << "started again past the limit";
  const std::vector<std::string> warnings = window_warnings(logs());
  ASSERT_EQ(warnings.size(), 5u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0], "warning: the window process ended: signal: 9 (SIGKILL)");
  EXPECT_TRUE(warnings[1].starts_with("warning: the window process ended: signal: 5 (SIGTRAP)")) << warnings[1];
  EXPECT_EQ(warnings[2], "warning: the window process ended: signal: 9 (SIGKILL)");
  EXPECT_EQ(warnings[3], "warning: the window process ended: signal: 9 (SIGKILL)");
  EXPECT_EQ(warnings[4],
            "warning: the window process ended 3 times within 60000 ms: it is not started again until the next show");

  // A launch still shows it.
  show("fourth");
  EXPECT_TRUE(shown_window_process(display_, launch.pid())) << read_file(stderr_file());
  EXPECT_FALSE(launch.exit_status(0ms)) << read_file(stderr_file());
}

// The program installed with a window program that stops itself (as a hung one) the first time only.
fs::path install_with_window_stopped_once(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path program = dir / "ostrel-node";
  std::error_code ec;
  fs::create_hard_link(NODE_PROGRAM, program, ec);
  if (ec) fs::copy_file(NODE_PROGRAM, program);
  const fs::path marker = dir / "stopped-once";
  std::ofstream(dir / "ostrel-node-window") << "#!/bin/sh\nif [ ! -e '" << marker.string() << "' ]; then : > '"
                                            << marker.string() << "'; kill -STOP $$; fi\nexec '" << NODE_WINDOW_PROGRAM
                                            << "' \"$@\"\n";
  fs::permissions(dir / "ostrel-node-window", fs::perms::owner_all);
  return program;
}

TEST_F(Desktop, AShowAskedForWhileTheWindowProcessHangsIsShownByANewOneOnceTheHungOneIsKilled) {
  sign_in("desk");
  std::vector<std::string> env = environment();
  set_variable(env, "OSTREL_NODE_TEST_WINDOW_START_MS", "10000");
  Launch launch({}, env, stderr_file(), install_with_window_stopped_once(dir_ / "installed").string());
  std::optional<pid_t> hung;
  ASSERT_TRUE(eventually([&] { return (hung = window_process(launch.pid())) && state_of(*hung) == 'T'; }, 30s))
      << read_file(stderr_file());
  ASSERT_TRUE(eventually([&] { return node_started(); }, 20s)) << read_file(stderr_file());
  show("second");
  // Killed at its limit, and the show goes to a new one, whose window is mapped.
  const std::optional<pid_t> shown = shown_window_process(display_, launch.pid(), hung);
  ASSERT_TRUE(shown) << read_file(stderr_file());
  EXPECT_NE(::kill(*hung, 0), 0) << "reaped";
  EXPECT_EQ(window_warnings(logs()),
            std::vector<std::string>{"warning: the window process did not start: nothing came over the link within 10000 ms"});
}

TEST_F(Desktop, TheMenusKeysCloseTheWindowAsItsCloseRequestAndQuitAsTheMenuItem) {
  sign_in("desk");
  Launch launch({}, environment(), stderr_file());
  std::optional<pid_t> shown = shown_window_process(display_, launch.pid());
  ASSERT_TRUE(shown) << read_file(stderr_file());
  const std::optional<unsigned long> window = display_.find("ostrel node", *shown);
  ASSERT_TRUE(window);
  BusMenus menus;
  ASSERT_TRUE(menus.open() && menus.attach(launch.pid()));
  const std::optional<std::vector<BusMenus::Item>> window_menu = menus.submenu("Window");
  ASSERT_TRUE(window_menu);
  EXPECT_EQ(*window_menu, (std::vector<BusMenus::Item>{{.label = "Minimize", .action = "win.minimize", .accel = true},
                                                       {.label = "Close Window", .action = "win.close", .accel = true}}));

  // A window just mapped may not have taken the keyboard yet: the keys are typed again until they act.
  const auto type_until = [&](const std::vector<std::string>& keys, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!display_.press_keys(*window, keys)) return false;
      if (eventually(done, 5s)) return true;
    }
    return false;
  };

  // Ctrl+W: a close request, which only hides the window while the node runs.
  EXPECT_TRUE(type_until({"Control_L", "w"}, [&] { return !display_.viewable(*window); })) << read_file(stderr_file());
  EXPECT_FALSE(launch.exit_status(500ms)) << read_file(stderr_file());

  // Ctrl+Q: the program ends, as Quit in its menu ends it.
  show("second");
  ASSERT_TRUE(eventually([&] { return display_.viewable(*window); })) << read_file(stderr_file());
  std::optional<int> status;
  EXPECT_TRUE(type_until({"Control_L", "q"}, [&] { return (status = launch.exit_status(0ms)).has_value(); }));
  EXPECT_EQ(status, 0) << read_file(stderr_file());
  EXPECT_EQ(window_warnings(logs()), std::vector<std::string>{});
}

}  // namespace
}  // namespace node_test
