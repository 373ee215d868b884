/*
 * Holds the steps of the node's start and two decisions about its window. The setup hook runs its
 * callbacks in a fixed order and ends by handing the saved preferences on as LaunchParameters, the
 * type the launch coroutine takes to start the node. Failures that must stop the start return as a
 * Status; the others become log events and the program goes on.
 */
#include "shell/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "shell/app_config.hpp"
#include "shell/commands.hpp"

namespace node_lib::shell {

namespace {

// LastEvents reads the "level" key and keeps early entries only for "warning" and "error", the two
// levels used here.
void log(const app::AppHandle& app, std::string_view level, std::string message) {
  app.emit(event_sink::kNodeLog, nlohmann::json{{"level", level}, {"message", std::move(message)}});
}

}  // namespace

bool wants_background(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == kBackgroundFlag) return true;
  }
  return false;
}

// Failed updates end the setup before anything else runs, while a failed cleanup is only logged.
// The window is hidden before the launch task starts, and preferences are loaded after the
// cleanup.
Status run_setup_hook(const app::AppHandle& app, const SetupHook& hook) {
  if (Status updates = hook.install_updates(); !updates) return updates;
  if (Status cleaned = hook.remove_legacy_state(); !cleaned) {
    log(app, "warning", std::string(kLegacyCleanupFailed) + cleaned.error().message());
  }
  if (hook.main_window != nullptr && wants_background(hook.arguments)) hook.main_window->hide();
  config::NodePreferences preferences = hook.load_preferences();
  hook.start_launch_task(LaunchParameters{
      .device_name = std::move(preferences.device_name),
      .models = std::move(preferences.models),
      .relay_url = std::move(preferences.relay_url),
  });
  return Status{};
}

// Parameters are taken by value because they live in the coroutine's frame: references could
// dangle once it suspends at co_await.
async::Awaitable<void> launch_task(app::AppHandle app, lib::NodeState state, work_gate::DeviceWorkGate gate,
                                   LaunchParameters parameters, std::function<void(const std::string&)> say) {
  std::string device_name =
      parameters.device_name.empty() ? std::string(kDefaultDeviceName) : std::move(parameters.device_name);
  std::optional<std::string> relay_url = std::move(parameters.relay_url);
  // `app` is copied, not moved, since a failure is logged through it afterwards.
  auto starting = lib::start_node(app, std::move(state), std::move(gate), std::move(device_name),
                                  std::move(parameters.models), std::move(relay_url));
  const Status started = co_await std::move(starting);
  if (started) co_return;
  log(app, "error", started.error().message());
  // Each failure is logged, but `say` hears only of those start_could_not_save picks out.
  if (lib::start_could_not_save(started.error()) && say) say(started.error().message());
}

// Blocks until `build` has returned, so passing its address to the new thread is sound. The Status
// covers creating the thread only, not what `build` did.
Status run_on_context_thread(const std::function<void()>& build) {
  pthread_attr_t attributes;
  // pthread calls return the error number instead of setting errno.
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return make_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread{};
  const auto trampoline = [](void* job) -> void* {
    (*static_cast<const std::function<void()>*>(job))();
    return nullptr;
  };
  const int error = pthread_create(&thread, &attributes, trampoline,
                                   const_cast<void*>(static_cast<const void*>(&build)));
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return make_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_join(thread, nullptr);
  return Status{};
}

Status build_application_context() {
  const std::span<const commands::NodeCommand> table = commands::node_commands();
  if (table.empty()) return make_error("the command table is empty");
  for (const commands::NodeCommand& command : table) {
    // Compares addresses, not names, so duplicates are caught too: of two entries named alike,
    // find_command can return only one, and the other fails here.
    if (commands::find_command(command.name) != &command) {
      return make_error("the command " + std::string(command.name) + " is not found by its name");
    }
  }
  return Status{};
}

// True means the close is refused: while the node runs, the window is only hidden. With the node
// stopped, false lets the close proceed.
bool veto_close(const lib::NodeState& state, MainWindow& window) {
  if (!state.running()) return false;
  window.hide();
  return true;
}

void second_launch(MainWindow* window) {
  if (window == nullptr) return;
  window->show();
  window->focus();
}

}  // namespace node_lib::shell
