// The update integration on the node process's main loop: the framework started from the program's
// installation, with the retry timer on the GLib main context. The window's Help menu item lives in
// the window process; choosing it reaches node_updates_check_for_updates over the window link. Main
// thread only.
#pragma once

#include <functional>

#include "core/work_gate.hpp"
#include "support/result.hpp"

namespace node_lib::updates {

// Keeps `gate` for the update permit and starts the updater; when it runs, `add_update_item` puts
// "Check for Updates…" last in the window's Help menu. Without an updater the menu is left as it is.
Status install(const work_gate::DeviceWorkGate& gate, const std::function<void()>& add_update_item);

}  // namespace node_lib::updates

// The glue's half of the plain exported functions: start the updater (true when it runs; false off
// the main thread) and a user-initiated check (nothing off the main thread or while one runs).
extern "C" bool node_updates_start() noexcept;
extern "C" void node_updates_check_for_updates() noexcept;
