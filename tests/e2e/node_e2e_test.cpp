// The node as a person and a relay run it (scripts/test.sh runs this binary under xvfb-run and
// dbus-run-session): sign-in through the page, the relay's requests, the page's controls, sign-out
// and what is left afterwards; a SIGKILL and the next start; a relaunch whose node was online
// before its page listened, and its stop; a relay that vanishes mid-job; the window process killed
// mid-job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/node_files.hpp"
#include "e2e/node_e2e.hpp"
#include "fakes/loopback_http_server.hpp"
#include "platform/files/config_dir.hpp"
#include "runtime/work_dir.hpp"
#include "core/device_id.hpp"
#include "support/trim.hpp"
#include "testing/bind_mount.hpp"
#include "testing/sign_in.hpp"

namespace node_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kFlac{"fLaC\0\0\0\x22 audio bytes", 20};

std::string job_frame(FakeRelay& relay, const std::string& id, const std::string& prompt) {
  return json{{"type", "job"},
              {"job_id", id},
              {"lease_id", "lease-" + id},
              {"client_id", "client-1"},
              {"owner_user_id", "user-1"},
              {"upload_url", relay.upload_url(id)},
              {"direct_image", false},
              {"request", {{"kind", "image"}, {"prompt", prompt}, {"width", 64}, {"height", 64}, {"steps", 2}, {"seed", 7}}}}
      .dump();
}

std::string device_id_file(const fs::path& config) {
  return std::string(node_lib::text::trim_unicode(read_file(config / "device-id")));
}

class Road : public NodeE2e {
 protected:
  bool diagnostics_show(const std::string& level, const std::string& text);
};

TEST_F(Road, SignInRequestsControlsAndSignOutThroughThePageLeaveNoChildOrStrayFile) {
  save_settings();
  std::unique_ptr<Launch> program = launch();

  // Signed out: the page offers the sign-in. It listens to the jobs as its activity view does.
  ASSERT_TRUE(page_shows(R"(return [...document.querySelectorAll("button")].some(
      (b) => b.textContent.trim() === "Sign in with pellmark");)"))
      << read_file(stderr_file());
  EXPECT_EQ(page(R"(
    if (!window.e2eJobs) {
      window.e2eJobs = [];
      await window.ostrelBridge.listen("node:job", (payload) => window.e2eJobs.push(payload));
    }
    return true;)"),
            true);

  // The user signs in: the page shows the code and opens the account service's device page, where
  // the user approves it; the page then starts the node, which connects with the new sign-in.
  ASSERT_TRUE(click("Sign in with pellmark"));
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".user-code")?.textContent === "WXYZ-1234";)"));
  const std::string device_page = account_.base_url() + "/device?user_code=WXYZ-1234";
  ASSERT_TRUE(eventually([&] { return read_file(dir_ / "opened.txt").find(device_page) != std::string::npos; }))
      << "the browser was not asked to open the device page: " << read_file(dir_ / "opened.txt");
  approved_ = true;
  const json auth = next("auth", 60s);
  ASSERT_TRUE(auth.is_object());
  accept_auth();
  EXPECT_EQ(auth["device_name"], "E2E Studio");
  const std::string device_id = auth.value("device_id", "");
  EXPECT_EQ(device_id, device_id_file(config_dir()));
  ASSERT_FALSE(relay_->upgrades().empty());
  EXPECT_EQ(relay_->upgrades().front().header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(node_lib::deviceauth::load(config_dir() / "auth.json").value_or(node_lib::deviceauth::TokenSet{}).access_token, token_);
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "online";)"));

  // An image job: progress, the output uploaded to the job's URL, the served URL in the result.
  ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-1", "a lighthouse")));
  const json result = next("result");
  EXPECT_EQ(result.value("job_id", ""), "img-1");
  EXPECT_EQ(result.value("success", false), true) << result.dump();
  EXPECT_EQ(result.value("media_url", ""), relay_->file_url("img-1"));
  std::vector<std::pair<int, int>> steps;
  for (const json& p : frames_of("progress")) {
    if (p.value("job_id", "") == "img-1") steps.emplace_back(p.value("step", -1), p.value("total_steps", -1));
  }
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}}));
  const std::vector<RecordedRequest> uploads = relay_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/upload/img-1");
  EXPECT_GT(uploads[0].body_size, 0u);

  // A chat.
  ASSERT_TRUE(relay_->send_text(R"({"type":"chat_request","chat_id":"c-1","messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(next("chat_response"), (json{{"type", "chat_response"}, {"chat_id", "c-1"}, {"response", "the answer"}}));

  // A transcription of audio the relay serves.
  const std::string audio = relay_->serve_file("talk.flac", std::string(kFlac), "audio/flac");
  ASSERT_TRUE(relay_->send_text(json{{"type", "asr_request"},
                                     {"asr_id", "a-1"},
                                     {"client_id", "client-1"},
                                     {"owner_user_id", "user-1"},
                                     {"request", {{"audio_url", audio}}}}
                                    .dump()));
  const json transcript = next("asr_response");
  EXPECT_EQ(transcript.value("asr_id", ""), "a-1") << transcript.dump();

  // A model plan that pulls one model.
  ASSERT_TRUE(relay_->send_text(json{{"type", "model_plan_request"},
                                     {"plan_id", "p-1"},
                                     {"attempt", 1},
                                     {"model_ids", {"m-new"}},
                                     {"accept_model_licenses", false}}
                                    .dump()));
  const json plan = next("model_plan_result");
  EXPECT_EQ(plan.value("results", json()), (json::array({{{"model_id", "m-new"}, {"state", "installed"}}})))
      << plan.dump();

  // A job cancelled while its child runs: the child is gone and the result says it did not succeed.
  ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-2", "hang")));
  const int hanging = wait_for_pid_file(hang_pid_file(), 30s);
  ASSERT_GT(hanging, 0);
  ASSERT_TRUE(relay_->send_text(R"({"type":"cancel","job_id":"img-2"})"));
  const json cancelled = next("result");
  EXPECT_EQ(cancelled.value("job_id", ""), "img-2");
  EXPECT_EQ(cancelled.value("success", true), false) << cancelled.dump();
  EXPECT_TRUE(process_ends_within(hanging, 10s));
  EXPECT_EQ(relay_->uploads().size(), 1u) << "nothing uploaded for the cancelled job";

  // What the page's activity is made of: each request's last state.
  std::map<std::string, std::string> last;
  ASSERT_TRUE(eventually([&] {
    const json jobs = page("return window.e2eJobs;");
    last.clear();
    for (const json& job : jobs.is_array() ? jobs : json::array()) last[job.value("job_id", "")] = job.value("state", "");
    return last["img-2"] == "canceled";
  })) << json(last).dump();
  EXPECT_EQ(last["img-1"], "done");
  EXPECT_EQ(last["c-1"], "done");
  EXPECT_EQ(last["a-1"], "done");
  // The activity view shows them: each job's card with its title and last state.
  const std::string cards = R"(
const card = (id) => document.querySelector(`.activity-card[data-id="relay:${id}"]`);
const seen = (id) => card(id) && {
  title: card(id).querySelector(".card-title").textContent, state: card(id).querySelector(".pill").textContent };
return { image: seen("img-1"), cancelled: seen("img-2") };)";
  json shown;
  EXPECT_TRUE(eventually([&] {
    shown = page(cards);
    return shown.is_object() && shown["cancelled"].is_object() && shown["cancelled"]["state"] == "canceled";
  })) << shown.dump();
  // The job events name the kind, not the prompt.
  EXPECT_EQ(shown["image"], (json{{"title", "image"}, {"state", "done"}})) << shown.dump();
  EXPECT_EQ(shown["cancelled"]["title"], "image") << shown.dump();

  // Drain and resume from the page's header: the relay sees the node held for draining, then online.
  ASSERT_TRUE(click("Drain"));
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "draining";)"));
  EXPECT_TRUE(eventually([&] {
    const std::vector<json> a = frames_of("availability_update");
    return !a.empty() && a.back().value("current_job_id", "") == "local:node-control:draining" &&
           a.back().value("status", "") == "busy";
  })) << json(frames_of("availability_update")).dump();
  ASSERT_TRUE(eventually([&] { return click("Resume"); }));
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "online";)"));
  EXPECT_TRUE(eventually([&] {
    const std::vector<json> a = frames_of("availability_update");
    return !a.empty() && a.back().value("status", "") == "online";
  }));

  // Stop: the session ends; start again: the same device connects anew.
  ASSERT_TRUE(eventually([&] { return click("Stop after current job"); }));
  EXPECT_TRUE(eventually([&] { return relay_->connection_ended(1); }));
  EXPECT_TRUE(page_shows(R"(return [...document.querySelectorAll("button")].some(
      (b) => b.textContent.trim() === "Start Node" && !b.disabled);)"));
  ASSERT_TRUE(click("Start Node"));
  const json again = next("auth", 60s);
  accept_auth();
  EXPECT_EQ(again.value("device_id", ""), device_id);
  EXPECT_EQ(relay_->connections(), 2u);

  // Sign-out from the settings view: the session ends and the saved sign-in is gone.
  ASSERT_TRUE(click("Settings"));
  ASSERT_TRUE(eventually([&] { return click("Cancel work and sign out"); }));
  EXPECT_TRUE(eventually([&] { return relay_->connection_ended(2); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(config_dir() / "auth.json"); }));

  // Nothing is left: no runtime child, no other child of the program, no work or temporary file.
  EXPECT_TRUE(eventually([&] { return live_runtime_children().empty(); }))
      << ::testing::PrintToString(live_runtime_children());
  EXPECT_TRUE(eventually([&] { return foreign_children(program->pid()).empty(); }))
      << ::testing::PrintToString(foreign_children(program->pid()));
  // A generation job's output stays in the work root by design; nothing else may.
  const std::vector<std::string> kept{"img-1.png"};
  EXPECT_TRUE(eventually([&] { return leftovers(kept).empty(); })) << ::testing::PrintToString(leftovers(kept));
  EXPECT_TRUE(fs::exists(config_dir() / "node-config.json"));
  EXPECT_EQ(device_id_file(config_dir()), device_id);

  // The node is stopped: closing the window ends the program.
  const std::optional<unsigned long> window = [&] {
    std::optional<unsigned long> w;
    eventually([&] { return (w = display_.find("ostrel node", program->pid())).has_value(); });
    return w;
  }();
  ASSERT_TRUE(window);
  display_.request_close(*window);
  EXPECT_EQ(program->exit_status(), 0) << read_file(stderr_file());
  // Only the launch before the sign-in complained.
  std::vector<json> errors;
  for (const json& log : events("node:log")) {
    if (log.value("level", "") == "error") errors.push_back(log);
  }
  EXPECT_EQ(errors, (std::vector<json>{{{"level", "error"}, {"message", "sign in with pellmark first"}}}));
}

TEST_F(Road, AfterASigkillTheFilesStillLoadAndTheNextStartConnectsAsTheSameDevice) {
  save_settings();
  save_sign_in();
  std::string device_id;
  {
    std::unique_ptr<Launch> program = launch({"--background"});
    const json auth = next("auth", 60s);
    ASSERT_TRUE(auth.is_object()) << read_file(stderr_file());
    device_id = auth.value("device_id", "");
    ASSERT_FALSE(device_id.empty());
    ASSERT_EQ(::kill(-program->pid(), SIGKILL), 0);
    EXPECT_EQ(program->exit_status(), 128 + SIGKILL);
  }

  const node_lib::node_files::NodeFiles files(node_lib::platform::ConfigDir::at(config_dir()));
  const json settings = json::parse(read_file(config_dir() / "node-config.json"), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << read_file(config_dir() / "node-config.json");
  EXPECT_EQ(settings.value("relayUrl", ""), relay_->url());
  EXPECT_EQ(node_lib::config::load_preferences(files).relay_url, relay_->url());
  EXPECT_EQ(node_lib::config::load_preferences(files).device_name, "E2E Studio");
  const std::optional<node_lib::deviceauth::TokenSet> sign_in = node_lib::deviceauth::load(config_dir() / "auth.json");
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(sign_in->access_token, token_);
  EXPECT_EQ(device_id_file(config_dir()), device_id);
  EXPECT_EQ(node_lib::lib::load_or_create_device_id(files), device_id);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

  std::unique_ptr<Launch> next_start = launch({"--background"});
  const json auth = next("auth", 60s);
  ASSERT_TRUE(auth.is_object()) << read_file(stderr_file());
  EXPECT_EQ(auth.value("device_id", ""), device_id);
  EXPECT_EQ(auth.value("device_name", ""), "E2E Studio");
  EXPECT_EQ(relay_->upgrades().back().header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(relay_->connections(), 2u);
}

TEST_F(Road, ANodeOnlineBeforeThePageListensShowsOnlineAfterARelaunchAndAReloadAndStoppedAfterStop) {
  save_settings();
  save_sign_in();
  std::unique_ptr<Launch> program = launch({"--background"});
  ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
  accept_auth();
  const auto online_sent = [&] {
    for (const json& status : events("node:status")) {
      if (status.value("connected", false)) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(online_sent)) << read_file(stderr_file());
  // A second launch shows the window of the first, whose node was online before it was shown.
  Launch second({}, environment(), dir_ / "second-stderr.txt");
  EXPECT_EQ(second.exit_status(), 0) << read_file(dir_ / "second-stderr.txt");
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "online";)")) << phase();

  // A reloaded page listens long after the node's statuses went out: the shell sends it the last of
  // each once per listener, and nothing else.
  EXPECT_EQ(page("setTimeout(() => location.reload(), 0); return true;"), true);
  EXPECT_TRUE(page_shows(R"(return performance.getEntriesByType("navigation")[0]?.type === "reload" &&
      document.querySelector(".phase")?.textContent === "online";)"))
      << phase();
  const json heard = page(R"(
    const bridge = window.ostrelBridge;
    const first = [], second = [], control = [], jobs = [];
    await bridge.listen("node:status", (payload) => first.push(payload));
    await bridge.listen("node:status", (payload) => second.push(payload));
    await bridge.listen("node:control-status", (payload) => control.push(payload));
    await bridge.listen("node:job", (payload) => jobs.push(payload));
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { first, second, control, jobs };)");
  const json online = events("node:status").back();
  EXPECT_EQ(online.value("connected", false), true) << online.dump();
  const json resume = {{"accepting", true}, {"message", "Waiting for work"}, {"phase", "idle"}, {"running", true}};
  EXPECT_EQ(heard, (json{{"first", {online}}, {"second", {online}}, {"control", {resume}}, {"jobs", json::array()}}));
  const std::optional<unsigned long> window = display_.find("ostrel node", program->pid());
  ASSERT_TRUE(window);
  const fs::path shots = fs::path(NODE_DESKTOP_OUTPUT_DIR);
  fs::create_directories(shots);
  EXPECT_TRUE(display_.screenshot(*window, shots / "relaunched-online.png"));

  // Stop: once the session has ended the header says stopped, not the drain that began it.
  ASSERT_TRUE(eventually([&] { return click("Stop after current job"); }));
  EXPECT_TRUE(eventually([&] { return relay_->connection_ended(1); }));
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "stopped" &&
      [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Start Node" && !b.disabled);)"))
      << phase();
  EXPECT_EQ(events("node:control-status").back(),
            (json{{"accepting", false}, {"message", "stopped"}, {"phase", "stopped"}, {"running", false}}));
  EXPECT_TRUE(display_.screenshot(*window, shots / "stopped.png"));
}

TEST_F(Road, ARelayThatVanishesMidJobIsReconnectedAndTheJobsChildIsGone) {
  save_settings();
  save_sign_in();
  std::unique_ptr<Launch> program = launch({"--background"});
  const json auth = next("auth", 60s);
  ASSERT_TRUE(auth.is_object()) << read_file(stderr_file());

  ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-9", "hang")));
  const int hanging = wait_for_pid_file(hang_pid_file(), 30s);
  ASSERT_GT(hanging, 0);
  ASSERT_TRUE(relay_->drop());
  EXPECT_TRUE(process_ends_within(hanging, 15s)) << "the job's child outlived its session";
  const json again = next("auth", 60s);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.value("device_id", ""), auth.value("device_id", ""));
  EXPECT_EQ(relay_->connections(), 2u);
  EXPECT_EQ(again.value("availability", json()).value("status", ""), "online") << again.dump();
  EXPECT_TRUE(eventually([&] { return live_runtime_children().empty(); }))
      << ::testing::PrintToString(live_runtime_children());
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); })) << ::testing::PrintToString(leftovers());
}

// A SIGKILL leaves the program no chance to end its children; the runtime child, in a process group
// of its own, runs on. The next start ends it before its session takes any work, so two jobs never
// run at once on a device of capacity one.
TEST_F(Road, AfterASigkillMidJobTheNextStartEndsTheOrphanBeforeItTakesWork) {
  save_settings();
  save_sign_in();
  int orphan = 0;
  {
    std::unique_ptr<Launch> program = launch({"--background"});
    ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
    ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-k1", "hang")));
    orphan = wait_for_pid_file(hang_pid_file(), 30s);
    ASSERT_GT(orphan, 0);
    ASSERT_EQ(::kill(-program->pid(), SIGKILL), 0);
    EXPECT_EQ(program->exit_status(), 128 + SIGKILL);
  }
  ASSERT_EQ(::kill(orphan, 0), 0) << "the job's child did not outlive the program";
  fs::remove(hang_pid_file());

  std::unique_ptr<Launch> next_start = launch({"--background"});
  ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
  EXPECT_TRUE(process_ends_within(orphan, 0ms)) << "the orphan still runs when the new session begins";
  ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-k2", "hang")));
  const int second = wait_for_pid_file(hang_pid_file(), 30s);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, orphan);
  EXPECT_TRUE(process_ends_within(orphan, 0ms));
  // The test's own end is a SIGKILL of the program's group, which this child, in a group of its
  // own, would outlive.
  next_start.reset();
  ::kill(second, SIGKILL);
}

// The window process killed mid-job (a crash of the toolkit, the web engine or the display): the job,
// the session and the work gate are the node's and go on; its end is one warning, the node brings the
// shown window back with a working page, and a second launch shows it, through which the job is
// still there to be seen.
TEST_F(Road, TheWindowProcessKilledMidJobLeavesTheWorkAndASecondLaunchShowsAWorkingPage) {
  save_settings();
  save_sign_in();
  std::unique_ptr<Launch> program = launch();
  ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
  accept_auth();
  ASSERT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "online";)")) << phase();
  ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-w1", "hang")));
  const int hanging = wait_for_pid_file(hang_pid_file(), 30s);
  ASSERT_GT(hanging, 0);
  // The gate is the job's now; what the relay was told of it stays as it is.
  std::this_thread::sleep_for(500ms);
  const std::size_t availability = frames_of("availability_update").size();
  const auto warnings = [&] {
    std::vector<json> out;
    for (const json& log : events("node:log")) {
      if (log.value("level", "") == "warning") out.push_back(log);
    }
    return out;
  };

  const std::optional<pid_t> window = window_process(program->pid());
  ASSERT_TRUE(window);
  ASSERT_EQ(::kill(*window, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); })) << read_file(stderr_file());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(warnings(), (std::vector<json>{{{"level", "warning"}, {"message", "the window process ended: signal: 9 (SIGKILL)"}}}));
  EXPECT_EQ(::kill(hanging, 0), 0) << "the job's child ended with the window";
  EXPECT_EQ(relay_->connections(), 1u);
  EXPECT_FALSE(relay_->connection_ended(1)) << "the session ended with the window";
  EXPECT_EQ(frames_of("availability_update").size(), availability) << "the gate changed with the window";
  EXPECT_FALSE(program->exit_status(100ms)) << read_file(stderr_file());
  // The window was shown: a new window process, with a working page, which sees the node as it is.
  EXPECT_TRUE(eventually([&] { return window_process(program->pid()).value_or(*window) != *window; }))
      << read_file(stderr_file());
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "online";)")) << phase();

  // A second launch shows the same one.
  const std::optional<pid_t> restored = window_process(program->pid());
  Launch second({}, environment(), dir_ / "second-stderr.txt");
  EXPECT_EQ(second.exit_status(), 0) << read_file(dir_ / "second-stderr.txt");
  EXPECT_TRUE(page_shows(R"(return document.querySelector(".phase")?.textContent === "online";)")) << phase();
  EXPECT_EQ(page("return await window.ostrelBridge.invoke(\"node_running\");"), true);
  EXPECT_EQ(window_process(program->pid()), restored);

  // The job is still the node's: the relay's cancel ends it as it would have.
  ASSERT_TRUE(relay_->send_text(R"({"type":"cancel","job_id":"img-w1"})"));
  const json cancelled = next("result");
  EXPECT_EQ(cancelled.value("job_id", ""), "img-w1");
  EXPECT_EQ(cancelled.value("success", true), false) << cancelled.dump();
  EXPECT_TRUE(process_ends_within(hanging, 10s));
  EXPECT_EQ(warnings().size(), 1u);
}

// Menu -> Quit: the application's "quit" action, activated over the session bus as the menu does.
bool activate_quit_action() {
  std::vector<std::string> args = {"gdbus", "call", "--session", "--timeout", "10", "--dest", "com.ostrel.node",
                                   "--object-path", "/com/ostrel/node", "--method", "org.gtk.Actions.Activate",
                                   "quit", "[]", "{}"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "gdbus", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // gdbus gives up after its own 10 s time-out.
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How a person or the desktop session ends the program: Menu -> Quit, logout's SIGTERM, a
// terminal's ^C or hang-up.
struct QuitWay {
  const char* name;
  int signal;  // 0: Menu -> Quit
};
constexpr QuitWay kQuitWays[] = {{"Menu -> Quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

void quit(const QuitWay& way, pid_t program) {
  if (way.signal == 0) {
    ASSERT_TRUE(activate_quit_action());
  } else {
    ASSERT_EQ(::kill(program, way.signal), 0);
  }
}

// Whether `pid` has a handler of its own for `signal` (its status's caught-signal mask).
bool catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1) & 1u) != 0;
  }
  return false;
}

// The runtime's pid files that a scenario writes (its child and the grandchild it leaves).
std::vector<int> pids_in(const std::vector<fs::path>& files) {
  std::vector<int> pids;
  for (const fs::path& file : files) {
    const std::string text = read_file(file);
    if (!text.empty()) pids.push_back(std::stoi(text));
  }
  return pids;
}

// A quit mid-job: the session is told to stop as a sign-out's stop does, the job's child goes, the
// relay's connection is closed, and the program ends with status 0 and without a sanitizer report.
TEST_F(Road, AQuitOrATerminatingSignalMidJobEndsTheSessionItsChildAndTheProgramCleanly) {
  save_settings();
  save_sign_in();
  for (const QuitWay& way : kQuitWays) {
    SCOPED_TRACE(way.name);
    fs::remove(hang_pid_file());
    std::unique_ptr<Launch> program = launch({"--background"});
    const json auth = next("auth", 60s);
    ASSERT_TRUE(auth.is_object()) << read_file(stderr_file());
    const std::size_t connection = relay_->connections();
    ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-q" + std::to_string(connection), "hang")));
    const int hanging = wait_for_pid_file(hang_pid_file(), 30s);
    ASSERT_GT(hanging, 0);

    quit(way, program->pid());
    EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());
    EXPECT_TRUE(process_ends_within(hanging, 5s)) << "the job's child outlived the program";
    EXPECT_TRUE(relay_->connection_ended(connection));
    EXPECT_TRUE(live_runtime_children().empty()) << ::testing::PrintToString(live_runtime_children());
    const std::string err = read_file(stderr_file());
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
}

// What a run leaves in the work directory goes: a start removes what an earlier run left there (an
// output whose upload never ended, trees whose removal a kill cut off), and a SIGTERM during an upload
// to a host that never answers removes the output being delivered.
TEST_F(Road, NoFileOfAJobOutlivesAQuitMidUploadAndAStartRemovesWhatAnEarlierRunLeft) {
  save_settings();
  save_sign_in();
  ASSERT_TRUE(node_lib::work_dir::ensure(work_root()));
  write_text(work_root() / "u0.png", "left by a killed run");
  for (const char* tree : {"tools/.removing-1-2-3/inputs", "tools/tool-9/inputs", "graphs/.removing-4-5-6/run"}) {
    fs::create_directories(work_root() / tree);
    write_text(work_root() / tree / "f", "x");
  }
  ASSERT_FALSE(leftovers().empty());

  LoopbackHttpServer silent;
  silent.on("/up/u1", [](const RecordedRequest&) { return ServerReply::silence(); });
  std::unique_ptr<Launch> program = launch({"--background"});
  ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); })) << ::testing::PrintToString(leftovers());

  json frame = json::parse(job_frame(*relay_, "u1", "a cat"));
  frame["upload_url"] = silent.url("/up/u1");
  ASSERT_TRUE(relay_->send_text(frame.dump()));
  ASSERT_TRUE(eventually([&] { return !silent.requests().empty(); })) << "the upload never started";
  quit(kQuitWays[1], program->pid());
  EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// A leftover workspace with another file system mounted inside (a run that mounted its inputs, then
// was killed): the start takes what is the node's and says once what stays, naming it, on standard
// error and as a "node:log" warning, before any page listens.
TEST_F(Road, AStartSaysOnceWhichLeftoverTreeStaysAndWhy) {
  save_settings();
  save_sign_in();
  ASSERT_TRUE(node_lib::work_dir::ensure(work_root()));
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  write_text(data / "user.txt", "user's");
  fs::create_directories(work_root() / "tools" / "tool-9" / "inputs" / "mnt");
  write_text(work_root() / "tools" / "tool-9" / "inputs" / "f", "x");
  node_test::BindMounts mounts(dir_.path());
  if (!mounts.mount(data, work_root() / "tools" / "tool-9" / "inputs" / "mnt")) GTEST_SKIP() << "bind mounts need root";

  std::unique_ptr<Launch> program = launch({"--background"});
  ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const json& log : events("node:log")) {
      const std::string message = log.value("message", "");
      if (log.value("level", "") == "warning" && message.starts_with("cannot remove all of ")) out.push_back(message);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); })) << read_file(stderr_file());
  quit(kQuitWays[1], program->pid());
  EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());

  const std::vector<fs::path> trees = node_test::names_in(work_root() / "tools");
  ASSERT_EQ(trees.size(), 1u);
  const fs::path tree = work_root() / "tools" / trees[0];
  const std::string expected = "cannot remove all of " + tree.string() + ": another file system is mounted at " +
                               (tree / "inputs" / "mnt").string();
  EXPECT_EQ(warnings(), std::vector<std::string>{expected});
  const std::string said = read_file(stderr_file());
  const std::string line = "ostrel-node: warning: " + expected + "\n";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(tree.string()), said.find(line) + line.find(tree.string())) << "said more than once: " << said;
  EXPECT_EQ(said.rfind(tree.string()), said.find(line) + line.rfind(tree.string())) << "said more than once: " << said;
  EXPECT_EQ(node_test::names_in(tree / "inputs"), std::vector<fs::path>{"mnt"});
  EXPECT_EQ(read_file(data / "user.txt"), "user's");
  mounts.detach_all();
}

// A second node of this user whose instance lock differs (another runtime and configuration
// directory, no session bus to hand the launch over) but whose temporary directory is the same, as
// `launch_second` starts it: its exit status and what it said.
struct SecondNode {
  std::string said;
  std::optional<int> status;
};

SecondNode launch_second(std::vector<std::string> env, const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  set_variable(env, "XDG_RUNTIME_DIR", (home / "run").string());
  set_variable(env, "XDG_CONFIG_HOME", (home / "config").string());
  set_variable(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
  set_variable(env, "OSTREL_NODE_TEST_EVENT_LOG", (home / "events.jsonl").string());
  Launch second({}, env, home / "stderr.txt");
  SecondNode out;
  out.status = second.exit_status();
  out.said = read_file(home / "stderr.txt");
  EXPECT_TRUE(read_events(home / "events.jsonl").empty()) << "the second node got as far as its setup";
  return out;
}

std::string refusal_line(const fs::path& root) {
  return "ostrel-node: another ostrel node is already using the work directory " + root.string() + "\n";
}

// Holds the lock on a directory from this process, as another node would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

// The second node is refused with one line before it touches the first one's work directory, also
// once a clean-up of the temporary directory has deleted what it holds: every file in the root
// (an aging clean-up), or the whole directory (made again by the first node's next job).
TEST_F(Road, ASecondNodeSharingTheWorkDirectoryIsRefusedAndLeavesTheFirstsFiles) {
  save_settings();
  save_sign_in();
  struct Case {
    const char* name;
    bool whole_directory;
  };
  for (const Case& c : {Case{"the root's files deleted", false}, Case{"the root deleted", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.whole_directory ? "img-b" : "img-a";
    fs::remove(hang_pid_file());
    std::unique_ptr<Launch> first = launch({"--background"});
    ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
    ASSERT_TRUE(eventually([&] { return fs::is_directory(work_root()); }));
    if (c.whole_directory) {
      fs::remove_all(work_root());
    } else {
      for (const fs::directory_entry& entry : fs::directory_iterator(work_root())) {
        if (!entry.is_directory()) fs::remove(entry.path());
      }
    }
    ASSERT_TRUE(relay_->send_text(job_frame(*relay_, id, "hang")));
    const int hanging = wait_for_pid_file(hang_pid_file(), 30s);
    ASSERT_GT(hanging, 0);
    // What the first node's work holds while it runs.
    write_text(work_root() / (id + "-input.png"), "the first node's input");
    fs::create_directories(work_root() / "tools" / "tool-live" / "inputs");
    write_text(work_root() / "tools" / "tool-live" / "request.json", "{}");

    const SecondNode second = launch_second(environment(), dir_ / ("second-" + id));
    EXPECT_EQ(second.status, 1) << second.said;
    EXPECT_EQ(second.said, refusal_line(work_root()));

    EXPECT_EQ(read_file(work_root() / (id + "-input.png")), "the first node's input");
    EXPECT_EQ(read_file(work_root() / "tools" / "tool-live" / "request.json"), "{}");
    EXPECT_FALSE(process_ends_within(hanging, 0ms)) << "the first node's job ended";
    quit(kQuitWays[1], first->pid());
    EXPECT_EQ(first->exit_status(40s), 0) << read_file(stderr_file());
  }
}

// Until the settings view's Diagnostics, opened anew, shows `level` and `text`.
bool Road::diagnostics_show(const std::string& level, const std::string& text) {
  return page_shows(R"(
        const tab = [...document.querySelectorAll("button")].find(
            (b) => b.textContent.trim() === "Settings" || b.getAttribute("aria-label") === "Settings");
        if (!tab) return false;
        tab.click();
        await new Promise((resolve) => setTimeout(resolve, 100));
        const toggle = document.querySelector(".diagnostics-toggle");
        if (!toggle) return false;
        // Its text is taken as the section opens.
        if (document.querySelector(".diagnostics-box")) toggle.click();
        await new Promise((resolve) => setTimeout(resolve, 100));
        toggle.click();
        await new Promise((resolve) => setTimeout(resolve, 100));
        const text = document.querySelector(".diagnostics-box")?.textContent ?? "";
        return text.includes()" + json(level).dump() + R"() && text.includes()" + json(text).dump() + R"();)");
}

// A work directory the node cannot use (a name planted before it first ran, a read-only temporary
// directory) no longer stops the start: the node starts with one warning naming the directory and
// the reason, on standard error and to the page (shown there although no page listened when it was
// given), and each request that needs the directory fails with the reason. Only another node's lock
// stops the start.
TEST_F(Road, AWorkDirectoryThatCannotBeUsedGivesOneWarningAndOnlyAnotherNodesLockStopsTheStart) {
  save_settings();
  save_sign_in();
  const bool root_user = ::geteuid() == 0;
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    // Plants the case; false when this user cannot.
    std::function<bool(BindMounts&)> plant;
    std::string reason;  // empty: the start is refused
    bool through_the_page = false;
  };
  const std::string root = work_root().string();
  // The one that goes through the page first: the relay's first connection is its node's.
  const Case cases[] = {
      {"a file",
       [&](BindMounts&) {
         write_text(work_root(), "someone's");
         return true;
       },
       "work directory " + root + " is not a directory; refusing to use it", true},
      {"another user's directory",
       [&](BindMounts&) {
         if (!root_user) return false;
         fs::create_directory(work_root());
         return ::chown(root.c_str(), 65534, 65534) == 0 && ::chmod(root.c_str(), 0700) == 0;
       },
       "work directory " + root + " belongs to another user (uid 65534); refusing to use it"},
      {"a link",
       [&](BindMounts&) {
         fs::create_directory_symlink(elsewhere, work_root());
         return true;
       },
       "work directory " + root + " is a symbolic link; refusing to use it"},
      {"a read-only temporary directory",
       [&](BindMounts& mounts) {
         if (root_user) return mounts.make_read_only(tmp_dir());
         fs::permissions(tmp_dir(), fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       "cannot create work directory " + root + ": " + (root_user ? "Read-only file system" : "Permission denied")},
      {"the lock held by another node",
       [&](BindMounts&) {
         fs::create_directory(work_root());
         return true;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the case before left (its mount went with it).
    fs::permissions(tmp_dir(), fs::perms::owner_all);
    fs::remove_all(work_root());
    fs::remove(events_file());
    fs::remove(stderr_file());
    BindMounts mounts(dir_.path());
    if (!c.plant(mounts)) {
      std::cerr << "skipped " << c.name << ": this user cannot make it\n";
      continue;
    }
    if (c.reason.empty()) {
      const HeldLock other(work_root());
      ASSERT_TRUE(other.held());
      std::unique_ptr<Launch> refused = launch({"--background"});
      EXPECT_EQ(refused->exit_status(), 1) << read_file(stderr_file());
      EXPECT_EQ(read_file(stderr_file()), refusal_line(work_root()));
      continue;
    }
    std::unique_ptr<Launch> program = launch({"--background"});
    const auto warned = [&](const json& log) {
      return log.value("level", "") == "warning" && log.value("message", "").find(c.reason) != std::string::npos;
    };
    const auto has_warned = [&] {
      const std::vector<json> logs = events("node:log");
      return std::any_of(logs.begin(), logs.end(), warned);
    };
    EXPECT_TRUE(eventually([&] { return has_warned() || program->exit_status(0ms); }) && has_warned())
        << read_file(stderr_file());
    if (program->exit_status(0ms)) {
      ADD_FAILURE() << "the program ended: " << read_file(stderr_file());
      continue;
    }
    const std::vector<json> logs = events("node:log");
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), warned), 1);
    const std::string err = read_file(stderr_file());
    std::size_t lines = 0;
    for (std::size_t at = err.find(c.reason); at != std::string::npos; at = err.find(c.reason, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;

    if (c.through_the_page) {
      // A request that needs the directory fails with the reason.
      ASSERT_TRUE(next("auth", 60s).is_object());
      accept_auth();
      ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-refused", "a cat")));
      const json result = next("result");
      EXPECT_EQ(result.value("success", true), false) << result.dump();
      EXPECT_NE(result.dump().find(c.reason), std::string::npos) << result.dump();
      // The window is shown long after the warning: Diagnostics shows it.
      Launch show({}, environment(), dir_ / "show-stderr.txt");
      EXPECT_EQ(show.exit_status(), 0) << read_file(dir_ / "show-stderr.txt");
      EXPECT_TRUE(diagnostics_show("warning: ", c.reason))
          << read_file(stderr_file());
    }
    quit(kQuitWays[1], program->pid());
    EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// A first start whose configuration directory takes no file (read-only, or on a full file system):
// the node stays stopped, the writer's text (which names the file) is one "node:log" error and one
// line on standard error, no status is given, a window shown later has it in Diagnostics, and Start
// works once the cause is gone, without a restart.
TEST_F(Road, SettingsThatCannotBeSavedAreSaidOnStandardErrorAndInDiagnosticsAndStartWorksOnceTheyCan) {
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<bool(BindMounts&)> plant;  // false: this user cannot make it
    std::function<void(BindMounts&)> cure;
    std::string reason;
  };
  const auto save_both = [&] {
    save_settings();
    save_sign_in();
  };
  const Case cases[] = {
      {"a read-only configuration directory",
       [&](BindMounts& mounts) {
         save_both();
         if (root_user) return mounts.make_read_only(config_dir());
         fs::permissions(config_dir(), fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       [&](BindMounts& mounts) {
         if (root_user) mounts.detach_all();
         fs::permissions(config_dir(), fs::perms::owner_all);
       },
       root_user ? "Read-only file system" : "Permission denied"},
      {"a full file system",
       [&](BindMounts& mounts) { return mounts.make_full(config_dir(), save_both); },
       [&](BindMounts&) { fs::remove(config_dir() / "filler"); }, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_dir());
    fs::create_directories(config_dir());
    fs::remove(events_file());
    fs::remove(stderr_file());
    BindMounts mounts(dir_.path());
    if (!c.plant(mounts)) {
      std::cerr << "skipped " << c.name << ": this user cannot make it\n";
      continue;
    }
    const std::size_t attempts = relay_->attempts();
    std::unique_ptr<Launch> program = launch({"--background"});
    const auto errors = [&] {
      std::vector<json> out;
      for (const json& log : events("node:log")) {
        if (log.value("level", "") == "error") out.push_back(log);
      }
      return out;
    };
    ASSERT_TRUE(eventually([&] { return !errors().empty() || program->exit_status(0ms); })) << read_file(stderr_file());
    ASSERT_FALSE(program->exit_status(0ms)) << read_file(stderr_file());
    const std::vector<json> logged = errors();
    ASSERT_EQ(logged.size(), 1u) << json(logged).dump();
    const std::string text = logged[0].value("message", "");
    EXPECT_TRUE(text.starts_with("failed to ")) << text;
    EXPECT_NE(text.find((config_dir() / "node-config.tmp-").string()), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(c.reason)) << text;
    const std::string line = "ostrel-node: " + text + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(stderr_file()).find(line) != std::string::npos; }))
        << read_file(stderr_file());
    const std::string err = read_file(stderr_file());
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said once: " << err;
    EXPECT_TRUE(events("node:status").empty()) << json(events("node:status")).dump();
    EXPECT_EQ(relay_->attempts(), attempts) << "no connection";

    // The window shown later has it in Diagnostics.
    Launch show({}, environment(), dir_ / "show-stderr.txt");
    EXPECT_EQ(show.exit_status(), 0) << read_file(dir_ / "show-stderr.txt");
    EXPECT_TRUE(diagnostics_show("error: ", text)) << read_file(stderr_file());

    // Once the directory takes files again, Start starts the node.
    c.cure(mounts);
    ASSERT_TRUE(eventually([&] { return click("Start Node"); }));
    EXPECT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
    accept_auth();
    EXPECT_TRUE(fs::exists(config_dir() / "node-config.json"));
    quit(kQuitWays[1], program->pid());
    EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());
    EXPECT_EQ(errors().size(), 1u);
  }
}

// A quit while the node is in the middle of something else: a start refreshing its sign-in whose
// reply never comes, a sign-out waiting for a job to give the device back, a music job (which is
// never cancelled and runs on when dropped), a signal before the program has shown anything.
TEST_F(Road, AQuitAtAnyPointOfTheNodesLifeEndsItWithNothingLeftRunning) {
  enum class Moment { starting, signing_out, music, plan, launching };
  struct Case {
    const char* name;
    Moment moment;
    QuitWay way;
  };
  const Case cases[] = {
      {"a start refreshing its sign-in", Moment::starting, kQuitWays[0]},
      {"a start refreshing its sign-in", Moment::starting, kQuitWays[3]},
      {"a sign-out waiting for its job", Moment::signing_out, kQuitWays[1]},
      {"a sign-out waiting for its job", Moment::signing_out, kQuitWays[0]},
      {"a music job", Moment::music, kQuitWays[1]},
      {"a music job", Moment::music, kQuitWays[2]},
      {"a model plan whose preflight hangs", Moment::plan, kQuitWays[1]},
      {"a model plan whose preflight hangs", Moment::plan, kQuitWays[0]},
      {"the program just started", Moment::launching, kQuitWays[1]},
      {"the program just started", Moment::launching, kQuitWays[2]},
      {"the program just started", Moment::launching, kQuitWays[3]},
  };
  const fs::path music_pid = dir_ / "music.pid";
  const fs::path music_grandchild = dir_ / "music-grandchild.pid";
  const fs::path preflight_pid = dir_ / "preflight.pid";
  json scenario = json::parse(read_file(runtime_->scenario()));
  scenario["rules"].insert(scenario["rules"].begin(),
                           json{{"args", {"music", "generate", "--model"}},
                                {"pid_file", music_pid.string()},
                                {"grandchild_pid_file", music_grandchild.string()},
                                {"hang", true}});
  scenario["rules"].insert(scenario["rules"].begin(), json{{"args", {"model", "pull", "m-hang", "--preflight"}},
                                                           {"pid_file", preflight_pid.string()},
                                                           {"hang", true}});
  runtime_->set_scenario(scenario.dump());
  save_settings();
  // A start's refresh is never answered while the test runs.
  const HeldReply held = account_.hold_token(json_reply(500, "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.way.name);
    for (const fs::path& f : {hang_pid_file(), music_pid, music_grandchild, preflight_pid}) fs::remove(f);
    if (c.moment == Moment::starting) {
      // Signed in long ago: the launch's start refreshes first, and the service never answers.
      const node_lib::Status saved = node_lib::deviceauth::save(
          config_dir() / "auth.json", node_lib::deviceauth::TokenSet{.access_token = jwt_expiring_at(1000),
                                                                     .refresh_token = "refresh-e2e",
                                                                     .token_type = "Bearer",
                                                                     .expires_in = 3600,
                                                                     .obtained_at_epoch_seconds = 1000});
      ASSERT_TRUE(saved) << saved.error().message();
    } else {
      save_sign_in();
    }
    const std::size_t tokens_before = account_.token_requests().size();
    const std::size_t connections_before = relay_->connections();
    const bool shown = c.moment == Moment::signing_out;  // the sign-out is clicked in the page
    std::unique_ptr<Launch> program = launch(shown ? std::vector<std::string>{} : std::vector<std::string>{"--background"});

    std::vector<fs::path> child_files;
    switch (c.moment) {
      case Moment::starting:
        ASSERT_TRUE(eventually([&] { return account_.token_requests().size() > tokens_before; }, 60s))
            << read_file(stderr_file());
        break;
      case Moment::signing_out: {
        ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
        accept_auth();
        ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-s" + std::to_string(connections_before), "hang")));
        ASSERT_GT(wait_for_pid_file(hang_pid_file(), 30s), 0);
        child_files = {hang_pid_file()};
        ASSERT_TRUE(eventually([&] { return click("Settings"); }));
        ASSERT_TRUE(eventually([&] { return click("Cancel work and sign out"); }));
        // The node has begun it: the job is being cancelled, the sign-in not yet deleted.
        ASSERT_TRUE(eventually([&] {
          for (const json& e : events("node:control-status")) {
            if (e.value("message", "") == "Canceling active work and signing out") return true;
          }
          return false;
        }));
        break;
      }
      case Moment::music: {
        ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
        json frame = json::parse(job_frame(*relay_, "mus-" + std::to_string(connections_before), "a tune"));
        frame["request"]["kind"] = "music";
        ASSERT_TRUE(relay_->send_text(frame.dump()));
        ASSERT_GT(wait_for_pid_file(music_pid, 30s), 0);
        ASSERT_GT(wait_for_pid_file(music_grandchild, 30s), 0);
        child_files = {music_pid, music_grandchild};
        break;
      }
      case Moment::plan:
        ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
        ASSERT_TRUE(relay_->send_text(json{{"type", "model_plan_request"},
                                           {"plan_id", "p-" + std::to_string(connections_before)},
                                           {"attempt", 1},
                                           {"model_ids", {"m-hang"}},
                                           {"accept_model_licenses", false}}
                                          .dump()));
        ASSERT_GT(wait_for_pid_file(preflight_pid, 30s), 0);
        child_files = {preflight_pid};
        break;
      case Moment::launching:
        // The first moment the program owns the signal.
        ASSERT_TRUE(eventually([&] { return catches(program->pid(), c.way.signal); }, 30s));
        break;
    }
    const std::vector<int> children = pids_in(child_files);

    quit(c.way, program->pid());
    EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());
    for (const int pid : children) {
      EXPECT_TRUE(process_ends_within(pid, 2s))
          << "child " << pid << " outlived the program: " << read_file("/proc/" + std::to_string(pid) + "/stat");
    }
    EXPECT_TRUE(live_runtime_children().empty()) << ::testing::PrintToString(live_runtime_children());
    if (c.moment == Moment::signing_out) EXPECT_FALSE(fs::exists(config_dir() / "auth.json"));
    if (c.moment == Moment::starting) EXPECT_EQ(relay_->connections(), connections_before);
    const std::string err = read_file(stderr_file());
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
  held.release();
}

// What a runtime child leaves behind, in the program's group, in a session of its own or handed to
// the program by a double fork, ends with the program: a child still running at the quit (chat,
// speech synthesis, a model plan's preflight) as well as a finished one (a chat answered, a music
// job done).
TEST_F(Road, AQuitEndsWhatTheRuntimesChildrenLeftInAnyGroupOrSession) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the runtime command's
    bool finished;                  // the child has answered and ended before the quit
    std::string frame;
  };
  const std::string talk = json{{"type", "talk_request"},
                                {"talk_id", "t-1"},
                                {"owner_user_id", "user-1"},
                                {"upload_url", relay_->upload_url("t-1")},
                                {"request", {{"text", "Hi"}}}}
                               .dump();
  const std::string plan = json{{"type", "model_plan_request"},
                                {"plan_id", "p-1"},
                                {"attempt", 1},
                                {"model_ids", {"m-hang"}},
                                {"accept_model_licenses", false}}
                               .dump();
  json music = json::parse(job_frame(*relay_, "mus-1", "a tune"));
  music["request"]["kind"] = "music";
  const std::string chat = R"({"type":"chat_request","chat_id":"c-1","messages":[{"role":"user","content":"hi"}]})";
  const Case cases[] = {
      {"a chat under way", {"text", "chat"}, false, chat},
      {"a speech synthesis under way", {"speech", "synthesize"}, false, talk},
      {"a model plan's preflight under way", {"model", "pull", "m-hang", "--preflight"}, false, plan},
      {"a chat answered", {"text", "chat"}, true, chat},
      {"a music job done", {"music", "generate", "--model"}, true, music.dump()},
  };
  const std::string base_scenario = read_file(runtime_->scenario());
  save_settings();
  save_sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path child_pid = dir_ / "child.pid";
    const std::vector<fs::path> left = {dir_ / "grandchild.pid", dir_ / "setsid-grandchild.pid",
                                        dir_ / "double-forked-grandchild.pid"};
    for (const fs::path& f : left) fs::remove(f);
    fs::remove(child_pid);
    json rule{{"args", c.args},
              {"pid_file", child_pid.string()},
              {"grandchild_pid_file", left[0].string()},
              {"setsid_grandchild_pid_file", left[1].string()},
              {"double_forked_grandchild_pid_file", left[2].string()}};
    if (c.finished) {
      rule["stdout"] = "the answer\n";
      if (c.args[0] == "music") rule["generate_echo"] = json::object();
    } else {
      rule["hang"] = true;
    }
    json scenario = json::parse(base_scenario);
    scenario["rules"].insert(scenario["rules"].begin(), rule);
    runtime_->set_scenario(scenario.dump());

    std::unique_ptr<Launch> program = launch({"--background"});
    ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
    ASSERT_TRUE(relay_->send_text(c.frame));
    const int child = wait_for_pid_file(child_pid, 30s);
    ASSERT_GT(child, 0);
    std::vector<int> grandchildren;
    for (const fs::path& f : left) grandchildren.push_back(wait_for_pid_file(f, 30s));
    // Ended by whoever kills them below, if the program leaves them.
    struct KillAtExit {
      const std::vector<int>& pids;
      ~KillAtExit() {
        for (const int pid : pids) {
          if (pid > 0) ::kill(pid, SIGKILL);
        }
      }
    } kill_at_exit{grandchildren};
    for (const int pid : grandchildren) ASSERT_GT(pid, 0);
    if (c.finished) EXPECT_TRUE(process_ends_within(child, 30s)) << "the runtime's child did not end";

    quit(kQuitWays[1], program->pid());
    EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());
    EXPECT_TRUE(process_ends_within(child, 2s)) << "the runtime's child outlived the program";
    for (std::size_t i = 0; i < grandchildren.size(); ++i) {
      EXPECT_TRUE(process_ends_within(grandchildren[i], 2s))
          << left[i].filename() << " " << grandchildren[i] << " outlived the program";
    }
    const std::string err = read_file(stderr_file());
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
}


// What a job's runtime child is and leaves: the child, a grandchild in its group, one in a session of
// its own and one double-forked; killed at the scope's end by whoever outlived the test.
struct LeftBehind {
  std::vector<std::string> names{"the runtime's child", "grandchild", "setsid grandchild", "double-forked grandchild"};
  std::vector<int> pids;
  ~LeftBehind() {
    for (const int pid : pids) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
};

class RunsLeftBehind : public Road {
 protected:
  // Launches the program in the background and gives it an image job (`job_id`) whose runtime child
  // leaves the three grandchildren, each with `variables` set before its exec when given, and hangs.
  std::unique_ptr<Launch> launch_with_job(const std::string& job_id, const std::vector<std::string>& variables,
                                          LeftBehind& left) {
    const std::vector<fs::path> files = {dir_ / "child.pid", dir_ / "grandchild.pid", dir_ / "setsid-grandchild.pid",
                                         dir_ / "double-forked-grandchild.pid"};
    json rule{{"args", {"image", "generate", "--prompt", "hang"}},
              {"pid_file", files[0].string()},
              {"grandchild_pid_file", files[1].string()},
              {"setsid_grandchild_pid_file", files[2].string()},
              {"double_forked_grandchild_pid_file", files[3].string()},
              {"hang", true}};
    if (!variables.empty()) rule["grandchild_env"] = variables;
    json scenario = json::parse(read_file(runtime_->scenario()));
    scenario["rules"].insert(scenario["rules"].begin(), rule);
    runtime_->set_scenario(scenario.dump());
    save_settings();
    save_sign_in();
    std::unique_ptr<Launch> program = launch({"--background"});
    EXPECT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
    EXPECT_TRUE(relay_->send_text(job_frame(*relay_, job_id, "hang")));
    for (const fs::path& f : files) left.pids.push_back(wait_for_pid_file(f, 30s));
    return program;
  }

  static void expect_all_end(const LeftBehind& left, std::chrono::milliseconds limit) {
    for (std::size_t i = 0; i < left.pids.size(); ++i) {
      EXPECT_TRUE(process_ends_within(left.pids[i], limit)) << left.names[i] << " " << left.pids[i] << " outlived the program";
    }
  }
};

// A node killed with SIGKILL (a crash, the OOM killer) has no chance to end anything; what its runs
// are and left ends with it all the same, within a second, not at the next start.
TEST_F(RunsLeftBehind, ANodeKilledMidJobLeavesNoRuntimeChildOrGrandchildASecondLater) {
  LeftBehind left;
  std::unique_ptr<Launch> program = launch_with_job("img-s1", {}, left);
  for (const int pid : left.pids) ASSERT_GT(pid, 0);

  // The program alone, not its group: what it started is to end by its death, not by this signal.
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  EXPECT_EQ(program->exit_status(), 128 + SIGKILL);
  expect_all_end(left, 1s);
}

// A daemon a run starts may write anything into its environment (a variable the node once marked
// its own desktop side with, any other): what a run leaves ends with the node all the same.
TEST_F(RunsLeftBehind, ARunsGrandchildThatSetsAnyVariableAndDoubleForksEndsWithTheNodeAtAQuit) {
  LeftBehind left;
  std::unique_ptr<Launch> program = launch_with_job("img-e1", {"OSTREL_NODE_DESKTOP=1", "ANY_VARIABLE=any value"}, left);
  for (const int pid : left.pids) ASSERT_GT(pid, 0);
  for (std::size_t i = 1; i < left.pids.size(); ++i) {
    EXPECT_TRUE(eventually([&] {
      const std::string environ = read_file("/proc/" + std::to_string(left.pids[i]) + "/environ");
      return environ.find("OSTREL_NODE_DESKTOP=1") != std::string::npos && environ.find("ANY_VARIABLE=") != std::string::npos;
    }, 10s)) << left.names[i] << " set its variables";
  }

  quit(kQuitWays[1], program->pid());
  EXPECT_EQ(program->exit_status(40s), 0) << read_file(stderr_file());
  expect_all_end(left, 2s);
}

// The run host killed mid-job (a crash, the OOM killer): the job fails with the one text that says
// so, its child is ended before the next run starts, and the next job runs on a new run host.
TEST_F(Road, ARunHostKilledMidJobFailsThatJobAndTheNextJobRuns) {
  save_settings();
  save_sign_in();
  std::unique_ptr<Launch> program = launch({"--background"});
  ASSERT_TRUE(next("auth", 60s).is_object()) << read_file(stderr_file());
  ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-h1", "hang")));
  const int hanging = wait_for_pid_file(hang_pid_file(), 30s);
  ASSERT_GT(hanging, 0);
  LeftBehind left;
  left.pids.push_back(hanging);
  const std::optional<pid_t> host = run_host_process(program->pid());
  ASSERT_TRUE(host);

  ASSERT_EQ(::kill(*host, SIGKILL), 0);
  const json failed = next("result");
  EXPECT_EQ(failed.value("job_id", ""), "img-h1");
  EXPECT_EQ(failed.value("success", true), false) << failed.dump();
  EXPECT_EQ(failed.value("error", ""), "the run host ended before the child's exit was known") << failed.dump();

  ASSERT_TRUE(relay_->send_text(job_frame(*relay_, "img-h2", "a lighthouse")));
  const json next_result = next("result");
  EXPECT_EQ(next_result.value("job_id", ""), "img-h2");
  EXPECT_EQ(next_result.value("success", false), true) << next_result.dump();
  EXPECT_TRUE(process_ends_within(hanging, 0ms)) << "the dead run host's child still runs after the next job";
  const std::optional<pid_t> new_host = run_host_process(program->pid());
  EXPECT_TRUE(new_host && *new_host != *host);
  const std::string err = read_file(stderr_file());
  EXPECT_NE(err.find("the run host " + std::to_string(*host) + " ended (signal: 9 (SIGKILL))"), std::string::npos) << err;
}

}  // namespace
}  // namespace node_test
