// The application menu: the program's own menu (hide, quit), Edit, Window and, only when something
// goes into it (the update integration's item while updates are active), Help: an empty Help menu
// would open as an empty box. GTK main thread only.
#pragma once

#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace node_lib::window {

// The application action every menu event goes through; an item names its id as the action's target.
inline constexpr char kMenuEventAction[] = "menu-event";

struct ApplicationMenu {
  GMenu* bar = nullptr;   // owned by the caller
  GMenu* help = nullptr;  // borrowed from `bar`; none without `with_help`
};

ApplicationMenu build_default_menu(bool with_help = false);

// What the menu asks of the node: the program's end, and an update check.
struct MenuRequests {
  std::function<void()> quit;
  std::function<void()> check_for_updates;
};

// Actions the menu items name, acting on the main window and its page: the edit actions act on the
// view `*view` holds when chosen, and do nothing while it holds none. `view` and `requests` outlive
// the window.
void add_menu_actions(GtkApplication* app, GtkWindow* window, WebKitWebView* const* view,
                      const MenuRequests* requests);

// Installs the default menu with "Check for Updates…" as the Help menu's last item, and the
// menu-event handler: an event whose id is exactly the item's asks for an update check, every other
// one is ignored.
void install_update_menu(GtkApplication* app, const MenuRequests* requests);

}  // namespace node_lib::window
