/*
 * Builds the menu bar as a GMenu model and, separately, the actions its items name. Items and
 * actions meet only through strings: "app." names are looked up on the application and "win."
 * names on the window, so the two sides must agree on spelling, and GTK shows an item insensitive
 * while its action is absent. Callbacks hold pointers to the caller's requests and view slot and
 * read them when an item is chosen, so later changes there take effect without rebuilding
 * anything.
 */
#include "window/menus.hpp"

#include <string>
#include <string_view>

#include "shell/app_config.hpp"
#include "shell/updates.hpp"

namespace node_lib::window {

namespace {

// The returned section is borrowed: the parent menu took its own reference, so the pointer stays
// good while `menu` keeps the section, and callers must not unref it.
GMenu* section_of(GMenu* menu) {
  GMenu* section = g_menu_new();
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
  return section;
}

// Takes over the caller's reference to `submenu`, leaving the bar as its owner; the caller must
// not unref it again.
void add_submenu(GMenu* bar, const char* label, GMenu* submenu) {
  g_menu_append_submenu(bar, label, G_MENU_MODEL(submenu));
  g_object_unref(submenu);
}

// The desktop's usual keys for the program's and the window's own items. The Edit items have none:
// the web view's own keys do what they do, in the page and its text fields.
struct Shortcut {
  const char* action;
  const char* accel;
};
// Read twice: append puts the key on the item as a label, and add_menu_actions makes the key work.
// An entry therefore needs the full prefixed action name, as the items use it.
constexpr Shortcut kShortcuts[] = {
    {"win.hide", "<Primary>h"},
    {"app.quit", "<Primary>q"},
    {"win.minimize", "<Primary>m"},
    {"win.close", "<Primary>w"},
};

// An item that shows its action's shortcut, when it has one.
void append(GMenu* menu, const char* label, const char* action) {
  GMenuItem* item = g_menu_item_new(label, action);
  for (const Shortcut& shortcut : kShortcuts) {
    // The string_view makes this a comparison of characters, not of pointers. "win.hide" gets
    // <Primary>h; a name outside the table gets no accel attribute.
    if (std::string_view(shortcut.action) == action) g_menu_item_set_attribute(item, "accel", "s", shortcut.accel);
  }
  g_menu_append_item(menu, item);
  g_object_unref(item);
}

// `name` is the action without its "win." prefix: "undo" here answers the item that names
// "win.undo".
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
  append(window_items, "Hide", "win.hide");
  GMenu* quit_items = section_of(own);
  append(quit_items, "Quit", "app.quit");
  // The temporary string supplies the terminated text GTK needs and lives until the call ends.
  add_submenu(bar, std::string(shell::kProductName).c_str(), own);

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
  append(window, "Minimize", "win.minimize");
  append(window, "Close Window", "win.close");
  add_submenu(bar, "Window", window);

  if (!with_help) return ApplicationMenu{.bar = bar};
  GMenu* help = g_menu_new();
  g_menu_append_submenu(bar, "Help", G_MENU_MODEL(help));
  g_object_unref(help);  // the bar keeps it
  return ApplicationMenu{.bar = bar, .help = help};
}

void add_menu_actions(GtkApplication* app, GtkWindow* window, WebKitWebView* const* view,
                      const MenuRequests* requests) {
  // The node decides the end: it ends itself first, then this process.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  // The cast below only fits the pointer into gpointer; the callback reads the requests and does
  // not change them. An unset quit makes the item do nothing.
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     const auto* asked = static_cast<const MenuRequests*>(data);
                     if (asked->quit) asked->quit();
                   }),
                   const_cast<MenuRequests*>(requests));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);

  // The swapped connection passes `data` as the callback's first argument, so plain GTK functions
  // taking a widget or window can serve as callbacks without a wrapper.
  auto add = [window](const char* name, GCallback callback, gpointer data) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect_swapped(action, "activate", callback, data);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
    g_object_unref(action);
  };
  add("hide", G_CALLBACK(gtk_widget_hide), window);
  add("minimize", G_CALLBACK(gtk_window_iconify), window);
  // A close request, as the window's close button makes: the node decides what it does.
  add("close", G_CALLBACK(gtk_window_close), window);
  for (const Shortcut& shortcut : kShortcuts) {
    // GTK takes a null-terminated list, which replaces the keys the action had before.
    const char* const accels[] = {shortcut.accel, nullptr};
    gtk_application_set_accels_for_action(app, shortcut.action, accels);
  }
  for (const EditAction& edit : kEditActions) {
    GSimpleAction* action = g_simple_action_new(edit.name, nullptr);
    // One callback serves all the edit actions and finds its command on the action that fired. The
    // strings are literals, so they need neither a copy nor a destroy function.
    g_object_set_data(G_OBJECT(action), "editing-command", const_cast<char*>(edit.command));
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

void install_update_menu(GtkApplication* app, const MenuRequests* requests) {
  ApplicationMenu menu = build_default_menu(true);
  const std::string id(updates::kCheckForUpdatesId);
  const std::string label(updates::kCheckForUpdatesText);
  GMenuItem* item = g_menu_item_new(label.c_str(), nullptr);
  // The target travels with the activation and arrives as the handler's `parameter`. The item
  // takes over the new variant's floating reference, so nothing is unreferenced here.
  g_menu_item_set_action_and_target_value(item, (std::string("app.") + kMenuEventAction).c_str(),
                                          g_variant_new_string(id.c_str()));
  g_menu_item_set_attribute(item, "id", "s", id.c_str());
  // The menu copies the item's attributes at this point, so they must all be set before it.
  g_menu_append_item(menu.help, item);
  g_object_unref(item);
  gtk_application_set_menubar(app, G_MENU_MODEL(menu.bar));
  // The application holds its own reference to the bar, and the bar holds the Help menu;
  // `menu.help` is not to be used beyond what the bar keeps alive.
  g_object_unref(menu.bar);

  // Declared to take a string to match the item's target; with another type GTK would not enable
  // the item.
  GSimpleAction* action = g_simple_action_new(kMenuEventAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                     if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
                     gsize length = 0;
                     const char* chosen = g_variant_get_string(parameter, &length);
                     const auto* asked = static_cast<const MenuRequests*>(data);
                     if (std::string_view(chosen, length) == updates::kCheckForUpdatesId && asked->check_for_updates) {
                       asked->check_for_updates();
                     }
                   }),
                   const_cast<MenuRequests*>(requests));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace node_lib::window
