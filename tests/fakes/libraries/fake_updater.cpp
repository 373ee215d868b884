// A fake update framework, built as the shared library the program loads from its frameworks folder.
// It never checks, downloads or installs anything: its hooks fire the delegate's callbacks and its
// counters say what the program asked of it.
//
// In-process tests call the exported fake_updater_* hooks (through dlsym). The desktop tests drive it
// inside the real program through a control folder named by FAKE_UPDATER_CONTROL: on the main loop,
// every 50 ms, a file "postpone", "install" or "cycle" there is removed and fires that callback, a
// file "cannot-check" makes can-check answer no, and a file "refuse-start" (read at start) makes the
// start fail with its content. Everything it does is appended to "journal" there, one line each:
// "start <key>", "can-check <0|1>", "check", "postpone <answer>", "install <answer>", "relaunch",
// "installed", "cycle".
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "shell/updater_interface.h"

namespace {

namespace fs = std::filesystem;

struct FakeState {
  bool started = false;
  std::string key;
  NodeUpdaterDelegate delegate{};
  std::optional<std::string> start_error;
  bool can_check = true;
  int checks = 0;
  int can_check_queries = 0;
  int relaunches = 0;
  int installs = 0;
  int blocks_out = 0;
  std::optional<fs::path> control;
  guint poll = 0;
};

FakeState& fake() {
  static FakeState state;
  return state;
}

void journal(const std::string& line) {
  if (!fake().control) return;
  std::ofstream(*fake().control / "journal", std::ios::app) << line << '\n';
}

bool take(const char* name) {
  std::error_code ec;
  return fake().control && fs::remove(*fake().control / name, ec);
}

struct BlockContext {
  bool install = false;
};

void invoke_block(void* context) {
  if (static_cast<BlockContext*>(context)->install) {
    ++fake().installs;
    journal("installed");
  } else {
    ++fake().relaunches;
    journal("relaunch");
  }
}

void release_block(void* context) {
  --fake().blocks_out;
  delete static_cast<BlockContext*>(context);
}

NodeUpdaterBlock new_block(bool install) {
  ++fake().blocks_out;
  return NodeUpdaterBlock{.context = new BlockContext{install}, .invoke = &invoke_block, .release = &release_block};
}

}  // namespace

extern "C" {

int fake_updater_fire_install_on_quit() {
  if (!fake().started) return -1;
  const int answer = fake().delegate.will_install_on_quit(fake().delegate.context, new_block(true));
  journal("install " + std::to_string(answer));
  return answer;
}

int fake_updater_fire_postpone_relaunch() {
  if (!fake().started) return -1;
  const int answer = fake().delegate.should_postpone_relaunch(fake().delegate.context, new_block(false));
  journal("postpone " + std::to_string(answer));
  if (answer == 0) {
    // Not postponed: the framework relaunches at once.
    ++fake().relaunches;
    journal("relaunch");
  }
  return answer;
}

void fake_updater_fire_cycle_finished(const char* error) {
  if (!fake().started) return;
  fake().delegate.did_finish_update_cycle(fake().delegate.context, NODE_UPDATE_CHECK_UPDATES, error);
  journal("cycle");
}

void fake_updater_reset() {
  if (fake().poll != 0) g_source_remove(fake().poll);
  fake() = FakeState{};
}

void fake_updater_refuse_start(const char* error) { fake().start_error = error; }

void fake_updater_set_can_check(int can) { fake().can_check = can != 0; }

// "checks", "can-check queries", "relaunches", "installs", "blocks out", "started".
int fake_updater_count(const char* what) {
  const std::string name = what;
  if (name == "checks") return fake().checks;
  if (name == "can-check queries") return fake().can_check_queries;
  if (name == "relaunches") return fake().relaunches;
  if (name == "installs") return fake().installs;
  if (name == "blocks out") return fake().blocks_out;
  if (name == "started") return fake().started ? 1 : 0;
  return -1;
}

const char* fake_updater_key() { return fake().key.c_str(); }

int node_updater_start(const char* public_key, const NodeUpdaterDelegate* delegate, char* error, size_t error_size) {
  if (const char* control = std::getenv("FAKE_UPDATER_CONTROL"); control != nullptr && *control != '\0') {
    fake().control = fs::path(control);
    if (std::ifstream refusal(*fake().control / "refuse-start"); refusal) {
      std::stringstream text;
      text << refusal.rdbuf();
      fake().start_error = text.str();
    }
  }
  if (fake().start_error) {
    std::snprintf(error, error_size, "%s", fake().start_error->c_str());
    journal("refused");
    return 0;
  }
  fake().started = true;
  fake().key = public_key;
  fake().delegate = *delegate;
  journal("start " + fake().key);
  if (fake().control) {
    fake().poll = g_timeout_add(50, [](gpointer) -> gboolean {
      if (take("postpone")) fake_updater_fire_postpone_relaunch();
      if (take("install")) fake_updater_fire_install_on_quit();
      if (take("cycle")) fake_updater_fire_cycle_finished(nullptr);
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  return 1;
}

int node_updater_can_check_for_updates() {
  ++fake().can_check_queries;
  std::error_code ec;
  const bool can = fake().started && fake().can_check &&
                   !(fake().control && fs::exists(*fake().control / "cannot-check", ec));
  journal(std::string("can-check ") + (can ? "1" : "0"));
  return can ? 1 : 0;
}

void node_updater_check_for_updates() {
  ++fake().checks;
  journal("check");
}

}  // extern "C"
