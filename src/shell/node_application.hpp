// The node process's GApplication (GIO only): one instance per user on the session bus. A launch
// carries the activation token its launcher gave it ("XDG_ACTIVATION_TOKEN" on Wayland,
// "DESKTOP_STARTUP_ID" on X11) in its activation's platform data, so the window it brings forward,
// in the window process, may take the focus. Main thread only.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

namespace node_lib::shell {

// Takes the launch's activation token out of the environment, so that no child inherits a token that
// is not its own. Call at the start, before any other thread runs.
void take_activation_token();

// A new application with `identifier` and default flags.
GApplication* new_node_application(const std::string& identifier);

// The token of the activation being handled (inside an "activate" handler), if it carried one.
std::optional<std::string> activation_token(GApplication* application);

}  // namespace node_lib::shell
