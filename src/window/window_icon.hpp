// The window's icon: the compiled-in image of shell/window_icon.hpp.
#pragma once

namespace node_lib::window {

// Makes it the icon of every window created afterwards (GTK; main thread only).
void set_default_window_icon();

}  // namespace node_lib::window
