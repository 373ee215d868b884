/*
 * Builds the menu bar as a GMenu model and registers the actions behind it. The two halves meet
 * only through strings: the item "win.hide" finds the action "hide" on the window and "app.quit"
 * finds "quit" on the application, so a rename has to touch both. Edit actions come from a table
 * pairing each name with a WebKit editing command; the others call a GTK or GIO function directly.
 */
#include "shell/menus.hpp"

#include <string>

#include "shell/app_config.hpp"

namespace node_lib::shell {

namespace {

// The returned pointer is borrowed: appending gives the parent its own reference, so after the
// unref the section lives as long as `menu` keeps it.
GMenu* section_of(GMenu* menu) {
  GMenu* section = g_menu_new();
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
  return section;
}

// Consumes the caller's reference to `submenu`; from then on the bar keeps it alive.
void add_submenu(GMenu* bar, const char* label, GMenu* submenu) {
  g_menu_append_submenu(bar, label, G_MENU_MODEL(submenu));
  g_object_unref(submenu);
}

struct EditAction {
  const char* name;
  const char* command;
};
constexpr EditAction kEditActions[] = {
    {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
    {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

}  // namespace

ApplicationMenu build_default_menu(bool with_help) {
  GMenu* bar = g_menu_new();

  GMenu* own = g_menu_new();
  GMenu* window_items = section_of(own);
  g_menu_append(window_items, "Hide", "win.hide");
  GMenu* quit_items = section_of(own);
  g_menu_append(quit_items, "Quit", "app.quit");
  add_submenu(bar, std::string(kProductName).c_str(), own);

  GMenu* edit = g_menu_new();
  GMenu* history = section_of(edit);
  g_menu_append(history, "Undo", "win.undo");
  g_menu_append(history, "Redo", "win.redo");
  GMenu* clipboard = section_of(edit);
  g_menu_append(clipboard, "Cut", "win.cut");
  g_menu_append(clipboard, "Copy", "win.copy");
  g_menu_append(clipboard, "Paste", "win.paste");
  g_menu_append(clipboard, "Select All", "win.select-all");
  add_submenu(bar, "Edit", edit);

  GMenu* window = g_menu_new();
  g_menu_append(window, "Minimize", "win.minimize");
  g_menu_append(window, "Close Window", "win.close");
  add_submenu(bar, "Window", window);

  if (!with_help) return ApplicationMenu{.bar = bar};
  GMenu* help = g_menu_new();
  g_menu_append_submenu(bar, "Help", G_MENU_MODEL(help));
  g_object_unref(help);  // the bar keeps it
  return ApplicationMenu{.bar = bar, .help = help};
}

// `window` must also implement GActionMap, as a GtkApplicationWindow does; a plain GtkWindow has
// nowhere to put the "win." actions.
void add_menu_actions(GtkApplication* app, GtkWindow* window, WebKitWebView* const* view) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit), app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);

  // Connected swapped, so `data` arrives as the first argument and a plain one-widget GTK function
  // can serve as the handler.
  auto add = [window](const char* name, GCallback callback, gpointer data) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect_swapped(action, "activate", callback, data);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
    g_object_unref(action);
  };
  add("hide", G_CALLBACK(gtk_widget_hide), window);
  add("minimize", G_CALLBACK(gtk_window_iconify), window);
  // Unlike "hide", this goes through the window's delete-event, so a close handler can still
  // refuse it.
  add("close", G_CALLBACK(gtk_window_close), window);
  for (const EditAction& edit : kEditActions) {
    GSimpleAction* action = g_simple_action_new(edit.name, nullptr);
    // Only the pointer is stored, with no copy and no destroy function: the command names are
    // string literals and outlive the action.
    g_object_set_data(G_OBJECT(action), "editing-command", const_cast<char*>(edit.command));
    // Not swapped: the handler needs the action itself to read its command, and the user data
    // carries the address of the view pointer.
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                       WebKitWebView* current = *static_cast<WebKitWebView* const*>(data);
                       if (current == nullptr) return;  // no page while the window was long hidden
                       const auto* command =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(self), "editing-command"));
                       webkit_web_view_execute_editing_command(current, command);
                     }),
                     const_cast<WebKitWebView**>(view));
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
    g_object_unref(action);
  }
}

}  // namespace node_lib::shell
