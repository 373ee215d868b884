/*
 * Builds the world around a running node program and lets a test drive and observe it from
 * outside. SetUp must succeed first: it creates the directories, the relay, the runtime and the
 * account replies that environment() and the settings point to. A test then saves settings and
 * perhaps a sign-in, launches the program, acts through page scripts or relay frames, and reads
 * the results from frames, logged events, processes and leftover files. The program runs on its
 * own, so these reads are snapshots, and tests retry them until they hold.
 */
#include "e2e/node_e2e.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/deviceauth/deviceauth.hpp"
#include "platform/linux/proc_file.hpp"
#include "testing/sign_in.hpp"

namespace node_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The runtime as the road needs it: version and status, progress-capable image generation (a
// "hang" prompt never ends), a chat answer, transcription, model pulls; everything else fails.
std::string runtime_scenario(const fs::path& hang_pid) {
  json rules = json::array();
  rules.push_back({{"args", {"--version"}}, {"stdout", "ostrel 9.9.9\n"}});
  rules.push_back({{"args", {"status", "--json"}}, {"stdout", R"({"installedModels":[]})"}});
  rules.push_back({{"args", {"image", "generate", "--help"}}, {"exact", true}, {"stdout", "Usage: [--progress-json]\n"}});
  // Stands before the general image rule, whose args are a prefix of these. Tests likewise insert
  // their overriding rules at the front.
  rules.push_back({{"args", {"image", "generate", "--prompt", "hang"}},
                   {"pid_file", hang_pid.string()},
                   {"hang", true}});
  rules.push_back({{"args", {"image", "generate"}},
                   {"stderr_lines", {"Generating (1/2)", "Generating (2/2)"}},
                   {"generate_echo", json::object()}});
  rules.push_back({{"args", {"text", "chat"}}, {"stdout", "  the answer \n"}});
  rules.push_back({{"args", {"speech", "transcribe"}}, {"media", json::object()}});
  rules.push_back({{"args", {"model", "pull", "*", "--preflight"}},
                   {"stdout", R"({"result":{"models":[{"id":"m-other","installed":true}]}})"}});
  rules.push_back({{"args", {"model", "pull", "*", "--quiet"}}});
  return json{{"rules", rules}, {"default", {{"exit", 2}, {"stderr", "unknown command\n"}}}}.dump();
}

// The state letter from /proc, or 0 when the process has no readable stat line. An ended but
// unreaped process still has one, so it gives 'Z' and not 0.
char process_state(int pid) {
  const std::string text = node_lib::platform::read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command name stands in parentheses and may itself hold some, so the last one closes it. In
  // "42 (a) b) S 1" that is index 8, and the state is two further, at index 10.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

}  // namespace

// As epoch seconds this expiry lies in 2100, so a saved sign-in is not due for a refresh during a
// test. The test that wants a refresh saves a token expiring at 1000 instead.
NodeE2e::NodeE2e() : token_(jwt_expiring_at(4102444800)) {}

// A failed assertion here returns at once with relay_ and runtime_ still empty; GoogleTest then
// does not run the test body, which would dereference them.
void NodeE2e::SetUp() {
  ASSERT_TRUE(display_.open()) << "no X display: run under xvfb-run";
  fs::create_directories(config_dir());
  fs::create_directories(tmp_dir());
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "scripts");
  // Mode 0700, which the XDG specification demands of a user's runtime directory.
  fs::permissions(dir_ / "run", fs::perms::owner_all);

  relay_ = std::make_unique<FakeRelay>(FakeRelayOptions{token_, std::nullopt});
  runtime_.emplace(dir_ / "runtime", "ostrel", runtime_scenario(hang_pid_file()));

  // The account service approves the device code once the user has opened its page.
  const std::string device = account_.base_url() + "/device";
  // The address is captured by value because the handler is called long after this function's
  // local string is gone.
  account_.on_device_authorization([device](const RecordedRequest&) {
    return json_reply(200, json{{"device_code", "dc-e2e"},
                                {"user_code", "WXYZ-1234"},
                                {"verification_uri", device},
                                {"verification_uri_complete", device + "?user_code=WXYZ-1234"},
                                {"interval", 1},
                                {"expires_in", 600}}
                               .dump());
  });
  account_.on_token([this](const RecordedRequest&) {
    // Read anew at each poll: "authorization_pending" tells a device-flow client to keep asking,
    // so the sign-in completes at the first poll after a test sets the flag.
    if (!approved_) return json_reply(400, R"({"error":"authorization_pending"})");
    return json_reply(200, json{{"access_token", token_},
                                {"refresh_token", "refresh-e2e"},
                                {"token_type", "Bearer"},
                                {"expires_in", 3600}}
                               .dump());
  });

  // The desktop's handler for web addresses: a stand-in browser that notes what it was asked to open.
  const fs::path browser = dir_ / "browser.sh";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // can be run. It appends, so earlier addresses stay in the file.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << (dir_ / "opened.txt").string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  register_browser(dir_.path(), browser);
}

// Must stay equal to the path the program derives from TMPDIR and the user's uid, for example
// tmp/ostrel-node-1000; the checks for leftovers and refusals rely on it.
fs::path NodeE2e::work_root() const { return tmp_dir() / ("ostrel-node-" + std::to_string(::getuid())); }

// Needs SetUp to have filled runtime_. Callers get a copy they can alter, as the second node's
// launch does.
std::vector<std::string> NodeE2e::environment() const {
  std::vector<std::string> env = program_environment(dir_.path(), events_file());
  set_variable(env, "TMPDIR", tmp_dir().string());
  set_variable(env, "OSTREL_BIN", runtime_->launcher().string());
  set_variable(env, "OSTREL_ACCOUNT_URL", account_.base_url());
  set_variable(env, "OSTREL_NODE_TEST_SCRIPT_DIR", (dir_ / "scripts").string());
  return env;
}

// The directory must exist and take files when this is called, since a stream that fails to open
// reports nothing.
void NodeE2e::save_settings() const {
  std::ofstream(config_dir() / "node-config.json")
      << json{{"schema", "ostrel.node.config.v1"}, {"relayUrl", relay_->url()}, {"deviceName", "E2E Studio"},
              {"models", json::array()}}
             .dump(2);
}

// Writes through the program's own code, so the file has the format the program loads. A failed
// assertion leaves only this helper; the calling test goes on.
void NodeE2e::save_sign_in() const {
  const node_lib::Status saved =
      node_lib::deviceauth::save(config_dir() / "auth.json",
                                 node_lib::deviceauth::TokenSet{.access_token = token_,
                                                                .refresh_token = "refresh-e2e",
                                                                .token_type = "Bearer",
                                                                .expires_in = 3600,
                                                                .obtained_at_epoch_seconds = std::nullopt});
  ASSERT_TRUE(saved) << saved.error().message();
}

std::unique_ptr<Launch> NodeE2e::launch(const std::vector<std::string>& args) {
  return std::make_unique<Launch>(args, environment(), stderr_file());
}

json NodeE2e::page(const std::string& body, std::chrono::milliseconds limit, bool quiet) {
  // The count rises before use, so the first name is s1001. It runs on across relaunches within a
  // test, so no name is used twice.
  const std::string name = "s" + std::to_string(1000 + ++script_count_);
  const std::optional<json> reply = run_page_script(dir_ / "scripts", name, body, limit);
  if (!reply) {
    if (quiet) return nullptr;
    ADD_FAILURE() << "the page did not answer script " << name << ":\n" << body;
    return nullptr;
  }
  if (!reply->is_object() || !reply->value("ok", false)) {
    if (quiet) return nullptr;
    ADD_FAILURE() << "script " << name << " failed: " << reply->dump() << "\n" << body;
    return nullptr;
  }
  // The reply is const, so a missing key would not be created as null: a reply with "ok" true must
  // carry "value".
  return (*reply)["value"];
}

bool NodeE2e::page_shows(const std::string& body, std::chrono::milliseconds limit) {
  // Quiet, because a page that is still loading or being replaced may throw or not answer, and
  // that only means another try. The comparison is strict: a script returning 1 or "true" does not
  // count.
  return eventually([&] { return page(body, 10s, true) == true; }, limit);
}

bool NodeE2e::click(const std::string& label) {
  // Dumping the label as JSON gives a quoted and escaped JavaScript string, so quotes in a label
  // cannot end the literal.
  const json clicked = page(R"(
    const want = )" + json(label).dump() + R"(;
    const button = [...document.querySelectorAll("button")].find(
        (b) => b.textContent.trim() === want || b.getAttribute("aria-label") === want);
    if (!button || button.disabled) return false;
    button.click();
    return true;)");
  return clicked == true;
}

std::string NodeE2e::phase() {
  // A page without the element gives an empty string, and so does a failed script, whose null is
  // caught by the type check below.
  const json text = page(R"(return document.querySelector(".phase")?.textContent ?? "";)");
  return text.is_string() ? text.get<std::string>() : "";
}

json NodeE2e::next(const std::string& type, std::chrono::milliseconds limit) {
  // A position in the relay's whole history of this type, across reconnections. After one "auth"
  // was returned it is 1, so the next call waits for a second frame and returns all[1].
  std::size_t& seen = seen_[type];
  json found;
  const bool arrived = eventually(
      [&] {
        const std::vector<json> all = frames_of(type);
        if (all.size() <= seen) return false;
        found = all[seen];
        return true;
      },
      limit);
  if (!arrived) {
    std::string types;
    for (const RelayFrame& f : relay_->frames()) types += " " + f.type.value_or("?");
    ADD_FAILURE() << "no " << type << " frame came; the relay got:" << types << "\n" << read_file(stderr_file());
    return nullptr;
  }
  // Advanced only on success, so a frame that arrives after a time-out is still returned by the
  // next call.
  ++seen;
  return found;
}

std::vector<json> NodeE2e::frames_of(const std::string& type) const {
  std::vector<json> out;
  for (const RelayFrame& f : relay_->frames()) {
    // A frame without a type equals no string and is left out.
    if (f.type == type) out.push_back(f.json());
  }
  return out;
}

std::vector<json> NodeE2e::events(const std::string& name) const {
  std::vector<json> out;
  for (const json& e : read_events(events_file())) {
    if (e.value("event", "") == name) out.push_back(e["payload"]);
  }
  return out;
}

std::vector<int> NodeE2e::live_runtime_children() const {
  std::vector<int> out;
  for (const int pid : runtime_->pids()) {
    const char state = process_state(pid);
    if (state != 0) out.push_back(pid);
  }
  return out;
}

std::vector<std::string> NodeE2e::foreign_children(pid_t pid) const {
  std::vector<std::string> out;
  const std::optional<pid_t> window = window_process(pid);
  // The window process lives as long as the window (and the web engine's helpers below it); what
  // the run host has below it counts.
  for (const std::string& child : children_besides_run_host(pid)) {
    // The space after the pid keeps window process 12 from also hiding child 123. Without a window
    // process, each child is listed.
    if (!window || child.rfind(std::to_string(*window) + " ", 0) != 0) out.push_back(child);
  }
  return out;
}

void NodeE2e::accept_auth() {
  EXPECT_TRUE(relay_->send_text(R"({"type":"auth_result","success":true,"agent_id":"agent-e2e","user_id":"user-1"})"));
}

std::vector<std::string> NodeE2e::leftovers(const std::vector<std::string>& kept) const {
  std::vector<std::string> out;
  // Errors end a walk instead of throwing, since a running program may remove entries meanwhile.
  std::error_code ec;
  if (fs::exists(work_root(), ec)) {
    for (fs::recursive_directory_iterator it(work_root(), ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path relative = fs::relative(it->path(), work_root(), ec);
      // The families' areas stay; nothing may stay in them.
      const bool top = std::distance(relative.begin(), relative.end()) == 1;
      // Only directories directly in the root count as areas: "tools" has one path component and
      // passes, while "tools/tool-9" has two and is reported, even when empty.
      const bool area = top && it->is_directory(ec);
      const bool is_kept = top && std::find(kept.begin(), kept.end(), relative.string()) != kept.end();
      if (!area && !is_kept) out.push_back("work root: " + relative.string());
    }
  }
  // Constructing the iterator resets ec, so an error in the walk above does not suppress this one.
  for (fs::directory_iterator it(tmp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != work_root()) out.push_back("temporary directory: " + it->path().filename().string());
  }
  for (fs::directory_iterator it(config_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Matches names such as "node-config.tmp-" with a suffix, which a write cut off before its end
    // would leave; finished files are ignored.
    if (it->path().filename().string().find("tmp-") != std::string::npos) {
      out.push_back("configuration: " + it->path().filename().string());
    }
  }
  return out;
}

}  // namespace node_test
