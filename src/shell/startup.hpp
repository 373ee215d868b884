// What the node process does at start-up and on window events, without the toolkit: the setup hook's
// steps in order, the launch task, the close-request rule and the second-launch rule. The node's
// application calls these from its main thread, with the window link (which shows the window in the
// window process) behind `MainWindow`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/lifecycle.hpp"
#include "core/work_gate.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::shell {

inline constexpr std::string_view kBackgroundFlag = "--background";
inline constexpr std::string_view kDefaultDeviceName = "ostrel node";
inline constexpr std::string_view kLegacyCleanupFailed = "legacy executor cleanup failed: ";

// The window operations start-up uses. A failure (a window process that could not start) is the
// window link's own warning; every caller ignores it.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
};

// True at the first argument that is exactly "--background" (the program path included in the scan).
bool wants_background(const std::vector<std::string>& arguments);

// What the launch task takes of the saved settings.
struct LaunchParameters {
  std::string device_name;
  std::vector<std::string> models;
  std::string relay_url;
};

// The setup hook's collaborators, in the order the hook uses them.
struct SetupHook {
  std::function<Status()> install_updates;
  std::function<Status()> remove_legacy_state;
  std::vector<std::string> arguments;
  MainWindow* main_window = nullptr;  // null: the window is absent
  std::function<config::NodePreferences()> load_preferences;
  std::function<void(LaunchParameters)> start_launch_task;  // starts it detached
};

// Runs the hook's steps in order: updates (a failure is returned at once), legacy clean-up (a failure
// is one "node:log" warning), "--background", the settings, the launch task.
Status run_setup_hook(const app::AppHandle& app, const SetupHook& hook);

// Starts the node with the launch parameters ("ostrel node" for an empty device name); a failure is
// one "node:log" error with start_node's text. One that could not save the settings or the device
// identifier also goes to `say` once with the same text (the program's line on standard error), so a
// person who started it from a menu, with no window to read, is told. Never retried.
async::Awaitable<void> launch_task(app::AppHandle app, lib::NodeState state, work_gate::DeviceWorkGate gate,
                                   LaunchParameters parameters, std::function<void(const std::string&)> say);

inline constexpr std::size_t kContextThreadStack = 8'388'608;

// Runs `build` on a thread of its own with an 8 MiB stack and waits until it has ended. Fails with
// "unable to create thread with 8MiB stack: <system error>" when the thread cannot be made.
Status run_on_context_thread(const std::function<void()>& build);

// The application context the node process runs with: its command table, each command found by its
// own name. Fails with the reason otherwise. The page is the window process's, which checks it at its
// own start.
Status build_application_context();

// A close request: while the node runs the window is hidden and the close vetoed (true); otherwise
// the close proceeds (false).
bool veto_close(const lib::NodeState& state, MainWindow& window);

// A second launch of the program, whatever its arguments: shows and focuses the window if there is one.
void second_launch(MainWindow* window);

}  // namespace node_lib::shell
