// The application menu: the program's own menu (hide, quit), Edit, Window and, only when something
// goes into it (the update integration's item while updates are active), Help: an empty Help menu
// would open as an empty box. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace node_lib::shell {

struct ApplicationMenu {
  GMenu* bar = nullptr;   // owned by the caller
  GMenu* help = nullptr;  // borrowed from `bar`; none without `with_help`
};

ApplicationMenu build_default_menu(bool with_help = false);

// Actions the menu items name, acting on the main window and its page: the edit actions act on the
// view `*view` holds when chosen, and do nothing while it holds none. `view` outlives the window.
void add_menu_actions(GtkApplication* app, GtkWindow* window, WebKitWebView* const* view);

}  // namespace node_lib::shell
