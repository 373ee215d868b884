// The application menu: the program's own menu (hide, quit), Edit, Window and Help. Help starts
// empty; the update integration appends its item when updates are active. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace node_lib::shell {

struct ApplicationMenu {
  GMenu* bar = nullptr;   // owned by the caller
  GMenu* help = nullptr;  // borrowed from `bar`
};

ApplicationMenu build_default_menu();

// Actions the menu items name, acting on the main window and its page.
void add_menu_actions(GtkApplication* app, GtkWindow* window, WebKitWebView* view);

}  // namespace node_lib::shell
