// The whole node driven from outside: the real ostrel-node program on an X display and a session
// bus, HOME and TMPDIR in a temporary directory, the fake account service behind OSTREL_ACCOUNT_URL,
// the fake runtime behind OSTREL_BIN, the fake relay in the saved settings, a stand-in browser
// for the device page, and the page driven through scripts the program's test hook runs in it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/launch.hpp"
#include "desktop/x11_window.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_relay.hpp"
#include "testing/temp_dir.hpp"

namespace node_test {

class NodeE2e : public TempDirTest {
 protected:
  NodeE2e();
  void SetUp() override;

  std::filesystem::path config_dir() const { return dir_ / "config" / "com.ostrel.node"; }
  std::filesystem::path tmp_dir() const { return dir_ / "tmp"; }
  std::filesystem::path work_root() const;
  std::filesystem::path events_file() const { return dir_ / "events.jsonl"; }
  std::filesystem::path stderr_file() const { return dir_ / "stderr.txt"; }
  std::filesystem::path hang_pid_file() const { return dir_ / "hang.pid"; }

  std::vector<std::string> environment() const;
  // Settings naming the fake relay, as the user saved them before.
  void save_settings() const;
  // A sign-in as the account service's approval would have saved it.
  void save_sign_in() const;
  std::unique_ptr<Launch> launch(const std::vector<std::string>& args = {});

  // Runs `body` (an async function body) in the page; its returned value. Fails the test (null) when
  // it threw or no answer came within `limit`; a `quiet` call only returns null then.
  nlohmann::json page(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(30),
                      bool quiet = false);
  // Until the page's script `body` returns true.
  bool page_shows(const std::string& body, std::chrono::milliseconds limit = kProgramLimit);
  // Clicks the page's button whose text or label is `label`; false when there is none or it is disabled.
  bool click(const std::string& label);
  // The header's phase text.
  std::string phase();

  // The next relay frame of `type` after the last one returned for it (null after `limit`).
  nlohmann::json next(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<nlohmann::json> frames_of(const std::string& type) const;

  std::vector<nlohmann::json> events(const std::string& name) const;
  // The fake runtime's runs whose pids are still alive (or unreaped).
  std::vector<int> live_runtime_children() const;
  // Children of `pid` but its window process, with their command names.
  std::vector<std::string> foreign_children(pid_t pid) const;
  // Files and directories left in the work root below its areas (but the `kept` names in the root
  // itself), anything else in the temporary directory, and temporary siblings in the configuration
  // directory.
  std::vector<std::string> leftovers(const std::vector<std::string>& kept = {}) const;
  // Answers the node's "auth" as the relay does, so the page shows it online.
  void accept_auth();

  std::string token_;
  std::atomic<bool> approved_{false};
  FakeAccountService account_;
  std::unique_ptr<FakeRelay> relay_;
  std::optional<FakeOstrel> runtime_;
  X11Display display_;
  std::map<std::string, std::size_t> seen_;  // per type: how many frames `next` has returned
  int script_count_ = 0;
};

}  // namespace node_test
