// The update integration's toolkit side: the framework started from the program's installation with
// the retry timer on the main loop, and "Check for Updates…" as the Help menu's last item with the
// application's menu-event handler. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include "core/work_gate.hpp"
#include "support/result.hpp"

namespace node_lib::updates {

// The application action every menu event goes through; an item names its id as the action's target.
inline constexpr char kMenuEventAction[] = "menu-event";

// Keeps `gate` for the update permit and starts the updater; when it runs, installs the default menu
// with the update item last in Help and registers the menu-event handler. Without an updater the
// menu is left as it is.
Status install(GtkApplication* app, const work_gate::DeviceWorkGate& gate);

}  // namespace node_lib::updates

// The glue's half of the plain exported functions: start the updater (true when it runs; false off
// the main thread) and a user-initiated check (nothing off the main thread or while one runs).
extern "C" bool node_updates_start() noexcept;
extern "C" void node_updates_check_for_updates() noexcept;
