#include "shell/updates_glib.hpp"

#include <glib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/process/current_executable.hpp"
#include "shell/updates.hpp"

namespace node_lib::updates {

namespace {

// A repeating GLib timeout on the main context. The tick lives with the source, so stopping the
// timer from inside its own tick is safe: GLib drops the tick after that dispatch ends.
class MainLoopTimer final : public RepeatingTimer {
 public:
  MainLoopTimer(std::chrono::milliseconds every, std::function<void()> tick)
      : id_(g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(every.count()), &fire,
                               new std::function<void()>(std::move(tick)), &drop)) {}
  ~MainLoopTimer() override { g_source_remove(id_); }
  MainLoopTimer(const MainLoopTimer&) = delete;
  MainLoopTimer& operator=(const MainLoopTimer&) = delete;

 private:
  static gboolean fire(gpointer data) {
    try {
      (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
    }
    return G_SOURCE_CONTINUE;
  }
  static void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }
  guint id_;
};

// The program's log: one line on its standard error.
void log_line(const std::string& line) {
  std::fprintf(stderr, "ostrel-node: %s\n", line.c_str());
  std::fflush(stderr);
}

Updater& process_updater() {
  // Kept for the life of the process, with the framework's delegate.
  static auto* const updater = new Updater(
      &log_line,
      [](std::chrono::milliseconds every, std::function<void()> tick) -> std::unique_ptr<RepeatingTimer> {
        return std::make_unique<MainLoopTimer>(every, std::move(tick));
      },
      [] { return node_updates_reserve_idle_node(); }, [] { node_updates_release_node(); });
  return *updater;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace

Status install(const work_gate::DeviceWorkGate& gate, const std::function<void()>& add_update_item) {
  process_reservation().keep_gate(gate);
  if (node_updates_start()) add_update_item();
  return Status{};
}

}  // namespace node_lib::updates

bool node_updates_start() noexcept {
  try {
    if (!node_lib::updates::on_main_thread()) return false;
    node_lib::updates::Updater& updater = node_lib::updates::process_updater();
    if (updater.started()) return true;
    return updater.start(node_lib::updates::Installation::beside(node_lib::platform::current_executable()));
  } catch (...) {
    return false;
  }
}

void node_updates_check_for_updates() noexcept {
  try {
    if (!node_lib::updates::on_main_thread()) return;
    node_lib::updates::process_updater().check_for_updates();
  } catch (...) {
  }
}
