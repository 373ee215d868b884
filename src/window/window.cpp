#include "window/window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/process/linked_child.hpp"
#include "shell/app_config.hpp"
#include "shell/link_socket.hpp"
#include "window/url_opener.hpp"
#include "shell/window_messages.hpp"
#include "support/env.hpp"
#include "window/bridge.hpp"
#include "window/menus.hpp"
#include "window/page_scheme.hpp"
#include "window/test_scripts.hpp"
#include "window/webview.hpp"
#include "window/window_icon.hpp"

namespace node_lib::window {

namespace {

namespace messages = window_messages;

void log_line(const std::string& line) {
  std::fprintf(stderr, "ostrel-node-window: %s\n", line.c_str());
  std::fflush(stderr);
}

struct TestHooks {
  std::optional<std::string> script_dir;
  std::string page_url;
  guint answer_delay_ms = 0;  // every node answer held this long before the page has it

  static TestHooks from(const env::Env& env) {
    const std::string delay = env.get("OSTREL_NODE_TEST_ANSWER_DELAY_MS").value_or("");
    guint answer_delay_ms = 0;
    (void)std::from_chars(delay.data(), delay.data() + delay.size(), answer_delay_ms);
    return TestHooks{
        .script_dir = env.get("OSTREL_NODE_TEST_SCRIPT_DIR"),
        .page_url = env.get("OSTREL_NODE_TEST_PAGE_URL").value_or(""),
        .answer_delay_ms = answer_delay_ms,
    };
  }
};

struct WindowProcess {
  TestHooks hooks;
  GtkApplication* gtk = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // made when the window is first shown
  std::unique_ptr<link_socket::LinkSocket> link;
  BridgeHandlers bridge;
  MenuRequests menu;
  std::map<std::uint64_t, Reply> waiting;  // page calls the node has not answered yet
  std::uint64_t calls = 0;
  std::uint64_t shows = 0;  // "show" messages handled
  // A new page is not mapped before it has drawn from the node's first answers, or kFirstDrawLimit
  // has passed: the first frame a person sees is true.
  bool drawn = false;
  guint map_timer = 0;              // a show waits for the page's first drawing
  bool present_when_mapped = false;  // a focus came meanwhile
  // Over the page while it shows what it has not drawn from the node's answers (a window mapped at
  // the limit, a page loaded again): the person never sees a state that is not so.
  GtkWidget* cover = nullptr;
  GtkWidget* error_view = nullptr;  // on the cover once the page is no longer loaded again
  GSimpleAction* reload_action = nullptr;
  // The page's web process ends: when the last few came within kWebEndsSpan.
  std::deque<gint64> web_ends;
  bool drawn_since_load = false;
  guint reload_timer = 0;
};

constexpr guint kFirstDrawLimitMs = 3000;
// A web process that ends at every load would be started again for ever: the page is loaded again
// at once when it had drawn since its last load, after kReloadBackOffMs when not, and not again
// after kWebEndsToGiveUp ends within kWebEndsSpan, until the person asks for it.
constexpr guint kReloadBackOffMs = 2000;
constexpr std::size_t kWebEndsToGiveUp = 3;
constexpr gint64 kWebEndsSpan = 60 * G_USEC_PER_SEC;

void send(WindowProcess& p, const messages::FromWindow& message) {
  if (!p.link->is_open()) return;
  if (Status sent = p.link->send(messages::encode(message)); !sent && p.link->is_open()) {
    log_line("a message to the node was not sent: " + sent.error().message());
  }
}

std::uint64_t wait_for_answer(WindowProcess& p, Reply reply) {
  const std::uint64_t id = ++p.calls;
  p.waiting.emplace(id, std::move(reply));
  return id;
}

void map_window(WindowProcess& p) {
  if (p.map_timer != 0) g_source_remove(std::exchange(p.map_timer, 0));
  gtk_widget_show_all(GTK_WIDGET(p.window));
  if (std::exchange(p.present_when_mapped, false)) gtk_window_present(p.window);
}

void set_covered(WindowProcess& p, bool covered) {
  if (p.cover == nullptr) return;
  if (covered) return gtk_widget_show(p.cover);
  gtk_widget_hide(p.error_view);
  gtk_widget_hide(p.cover);
}

gboolean on_first_draw_limit(gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  p->map_timer = 0;
  p->drawn = true;  // it does not hold the window back again
  log_line("the page did not draw within " + std::to_string(kFirstDrawLimitMs) +
           " ms; the window is shown with a placeholder until it does");
  set_covered(*p, true);
  map_window(*p);
  return G_SOURCE_REMOVE;
}

const std::string& page_address(const WindowProcess& p) {
  static const std::string own(shell::kPageUrl);
  return p.hooks.page_url.empty() ? own : p.hooks.page_url;
}

void load_page(WindowProcess& p, bool afresh) {
  if (p.reload_timer != 0) g_source_remove(std::exchange(p.reload_timer, 0));
  if (p.view == nullptr) return;
  p.drawn_since_load = false;
  set_covered(p, true);
  if (afresh) return webkit_web_view_load_uri(p.view, page_address(p).c_str());
  webkit_web_view_reload(p.view);
}

gboolean on_reload_back_off(gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  p->reload_timer = 0;
  load_page(*p, false);
  return G_SOURCE_REMOVE;
}

void give_up_on_page(WindowProcess& p) {
  const std::string why = "the page's web process ended " + std::to_string(p.web_ends.size()) +
                          " times within a minute; the page is not loaded again until Reload is chosen";
  log_line("warning: " + why);
  send(p, messages::Warning{why});
  set_covered(p, true);
  gtk_widget_show(p.error_view);
  g_simple_action_set_enabled(p.reload_action, TRUE);
}

// The page's web process ended (a crash of the web engine, its memory limit): the page would stay
// dead, so it loads again (covered until it has drawn), and the node answers its listening with the
// state it kept; within the bounds above, after which the error view waits for the person.
void on_web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went past its memory limit"
                                                                          : "was ended";
  const gint64 now = g_get_monotonic_time();
  while (!p->web_ends.empty() && now - p->web_ends.front() > kWebEndsSpan) p->web_ends.pop_front();
  p->web_ends.push_back(now);
  if (p->web_ends.size() >= kWebEndsToGiveUp) {
    log_line(std::string("warning: the page's web process ") + why);
    return give_up_on_page(*p);
  }
  log_line(std::string("warning: the page's web process ") + why + "; the page loads again");
  set_covered(*p, true);
  if (p->drawn_since_load) return load_page(*p, false);
  if (p->reload_timer == 0) p->reload_timer = g_timeout_add(kReloadBackOffMs, &on_reload_back_off, p);
}

// The error view's Reload: the page's first document loaded afresh, with its ends counted anew.
void on_reload_chosen(GSimpleAction* action, GVariant* /*parameter*/, gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  g_simple_action_set_enabled(action, FALSE);
  p->web_ends.clear();
  gtk_widget_hide(p->error_view);
  load_page(*p, true);
}

// A plain surface of the page's own background colour, without any text.
gboolean draw_cover(GtkWidget* widget, cairo_t* cr, gpointer /*data*/) {
  cairo_set_source_rgb(cr, 0xf4 / 255.0, 0xf5 / 255.0, 0xf7 / 255.0);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return FALSE;
}

GtkWidget* make_error_view() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new("The page stopped working.");
  GtkWidget* reload = gtk_button_new_with_label("Reload");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(reload), "win.reload-page");
  gtk_widget_set_halign(reload, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), reload, FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  gtk_widget_set_no_show_all(box, TRUE);
  gtk_widget_hide(box);
  return box;
}

// The page is made at the first show (or any other first showing of the window); this process goes
// a while after a hide (the node ends it), taking the page and the web engine's processes with it.
void make_view(WindowProcess& p) {
  if (p.view != nullptr) return;
  p.view = make_page_view(&p.bridge, p.hooks.page_url);
  g_signal_connect(p.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &p);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(p.view));
  p.cover = gtk_drawing_area_new();
  g_signal_connect(p.cover, "draw", G_CALLBACK(draw_cover), nullptr);
  gtk_widget_set_no_show_all(p.cover, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), p.cover);
  p.error_view = make_error_view();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), p.error_view);
  gtk_container_add(GTK_CONTAINER(p.window), overlay);
  gtk_widget_show(GTK_WIDGET(p.view));
  gtk_widget_show(overlay);
}

void answer_page(WindowProcess& p, messages::Reply& m) {
  const auto waiting = p.waiting.find(m.id);
  if (waiting == p.waiting.end()) {
    log_line("refused a message from the node: no page call " + std::to_string(m.id) + " waits");
    return;
  }
  const Reply reply = std::move(waiting->second);
  p.waiting.erase(waiting);
  reply.answer(m.answer);
}

struct HeldAnswer {
  WindowProcess* p;
  messages::Reply reply;
};

gboolean on_answer_held(gpointer data) {
  auto* held = static_cast<HeldAnswer*>(data);
  answer_page(*held->p, held->reply);
  return G_SOURCE_REMOVE;
}

void on_message(WindowProcess& p, std::string text) {
  Result<messages::ToWindow> decoded = messages::decode_to_window(text);
  if (p.window == nullptr) return;  // made before the main loop reads the link, gone after it
  if (!decoded) {
    log_line("refused a message from the node: " + decoded.error().message());
    return;
  }
  std::visit(messages::Overloaded{
                 [&](messages::Show& m) {
                   if (m.token) gtk_window_set_startup_id(p.window, m.token->c_str());
                   ++p.shows;
                   make_view(p);
                   if (p.drawn) return map_window(p);
                   if (p.map_timer == 0) p.map_timer = g_timeout_add(kFirstDrawLimitMs, &on_first_draw_limit, &p);
                 },
                 [&](messages::Focus& m) {
                   if (m.token) gtk_window_set_startup_id(p.window, m.token->c_str());
                   if (p.map_timer != 0) {
                     p.present_when_mapped = true;
                     return;
                   }
                   gtk_window_present(p.window);
                 },
                 [&](messages::Hide&) {
                   if (p.map_timer == 0) return gtk_widget_hide(GTK_WIDGET(p.window));
                   // Never mapped: the node hears of the hide as it would from the window.
                   g_source_remove(std::exchange(p.map_timer, 0));
                   p.present_when_mapped = false;
                   send(p, messages::Hidden{p.shows});
                 },
                 [&](messages::Exit&) { g_application_quit(G_APPLICATION(p.gtk)); },
                 [&](messages::UpdateItem&) { install_update_menu(p.gtk, &p.menu); },
                 [&](messages::Reply& m) {
                   if (p.hooks.answer_delay_ms == 0) return answer_page(p, m);
                   g_timeout_add_full(G_PRIORITY_DEFAULT, p.hooks.answer_delay_ms, &on_answer_held,
                                      new HeldAnswer{&p, std::move(m)},
                                      +[](gpointer data) { delete static_cast<HeldAnswer*>(data); });
                 },
                 [&](messages::Event& m) {
                   if (p.view != nullptr) deliver_event(p.view, m.name, m.payload);
                 },
             },
             *decoded);
}

// The node decides what a close does: it hides the window while the node runs, else ends.
gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  send(*static_cast<WindowProcess*>(data), messages::CloseRequested{});
  return TRUE;
}

void on_window_show(GtkWidget* /*window*/, gpointer data) { make_view(*static_cast<WindowProcess*>(data)); }

void on_window_hide(GtkWidget* /*window*/, gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  send(*p, messages::Hidden{p->shows});
}

void on_window_destroy(GtkWidget* /*window*/, gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  if (p->reload_timer != 0) g_source_remove(std::exchange(p->reload_timer, 0));
  p->view = nullptr;
  p->cover = nullptr;
  p->error_view = nullptr;
  p->window = nullptr;
}

GtkWindow* make_main_window(WindowProcess& p) {
  constexpr shell::WindowConfig config = shell::kMainWindow;
  set_default_window_icon();
  GtkWidget* window = gtk_application_window_new(p.gtk);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.initial_size.width),
                              static_cast<gint>(config.initial_size.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<gint>(config.min_size.width);
  geometry.min_height = static_cast<gint>(config.min_size.height);
  geometry.max_width = static_cast<gint>(config.max_width);
  geometry.max_height = config.max_height ? static_cast<gint>(*config.max_height) : G_MAXSHORT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  if (p.hooks.script_dir) watch_test_scripts(&p.view, *p.hooks.script_dir);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &p);
  g_signal_connect(window, "show", G_CALLBACK(on_window_show), &p);
  g_signal_connect(window, "hide", G_CALLBACK(on_window_hide), &p);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &p);
  add_menu_actions(p.gtk, GTK_WINDOW(window), &p.view, &p.menu);
  p.reload_action = g_simple_action_new("reload-page", nullptr);
  g_simple_action_set_enabled(p.reload_action, FALSE);  // only while the error view is shown
  g_signal_connect(p.reload_action, "activate", G_CALLBACK(on_reload_chosen), &p);
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(p.reload_action));
  g_object_unref(p.reload_action);  // the window keeps it
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  return GTK_WINDOW(window);
}

void on_activate(GtkApplication* /*gtk*/, gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  if (p->window != nullptr) return;
  ApplicationMenu menu = build_default_menu();
  gtk_application_set_menubar(p->gtk, G_MENU_MODEL(menu.bar));
  g_object_unref(menu.bar);
  p->window = make_main_window(*p);
  send(*p, messages::Ready{});
}

void connect_bridge(WindowProcess& p) {
  p.bridge.command = [&p](const std::string& command, nlohmann::json args, Reply reply) {
    send(p, messages::Invoke{wait_for_answer(p, std::move(reply)), command, std::move(args)});
  };
  p.bridge.listen = [&p](const std::string& event, Reply reply) {
    send(p, messages::Listen{wait_for_answer(p, std::move(reply)), event});
  };
  p.bridge.autostart = [&p](messages::AutostartAction action, Reply reply) {
    send(p, messages::Autostart{wait_for_answer(p, std::move(reply)), action});
  };
  p.bridge.open_url = [](const std::string& url) { return open_url(url); };
  p.bridge.drawn = [&p] {
    p.drawn = true;
    p.drawn_since_load = true;
    if (p.error_view == nullptr || !gtk_widget_get_visible(p.error_view)) set_covered(p, false);
    if (p.map_timer != 0) map_window(p);
  };
  p.menu.quit = [&p] { send(p, messages::Quit{}); };
  p.menu.check_for_updates = [&p] { send(p, messages::CheckForUpdates{}); };
}

// The node process named by the command line's kParentFlag argument.
std::optional<pid_t> parent_named(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(messages::kParentFlag)) continue;
    const std::string_view digits = argument.substr(messages::kParentFlag.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error == std::errc{} && end == digits.data() + digits.size() && pid > 0) return pid;
  }
  return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
  struct stat link{};
  const std::optional<pid_t> node = parent_named(argc, argv);
  if (!node || ::fstat(messages::kLinkFd, &link) != 0 || !S_ISSOCK(link.st_mode)) {
    log_line("this program is started by ostrel-node, with its link");
    return 2;
  }
  // Never outlive the node. One that ended before this could be asked left no one to show a window
  // for, and nothing would end this process with it.
  if (!platform::end_with_parent(*node)) {
    log_line("the node that started this process has ended");
    return 1;
  }
  // A test's window process that stops before it opens the display, as a stuck one would.
  if (env::Env::process().get("OSTREL_NODE_TEST_WINDOW_STOP") == "1") ::raise(SIGSTOP);
  // Held by this process alone: the web engine's processes must not keep the link open.
  ::fcntl(messages::kLinkFd, F_SETFD, FD_CLOEXEC);
  // A terminal's ^C or hang-up reaches the node too, which ends this process after its own end.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  // The web engine's system memory monitor wakes the process every second or so to read the system's
  // memory figures; for one small page it only costs. A user's own setting stands.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // The packed page is this program's; without it there is nothing to show (status 101, as the node's
  // own context failure).
  if (Status page = check_page(); !page) {
    log_line("the generated application context failed during creation: " + page.error().message());
    return 101;
  }
  // GTK would end the process with status 1 and only its own warning when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) return messages::kNoDisplayExit;

  auto p = std::make_unique<WindowProcess>();
  p->hooks = TestHooks::from(env::Env::process());
  connect_bridge(*p);
  WindowProcess* process = p.get();
  p->link = std::make_unique<link_socket::LinkSocket>(
      messages::kLinkFd, link_socket::LinkSocket::Callbacks{
                             .message = [process](std::string text) { on_message(*process, std::move(text)); },
                             .ended =
                                 [process](const std::string& reason) {
                                   if (reason != link_socket::kClosedByPeer) log_line("the link to the node ended: " + reason);
                                   g_application_quit(G_APPLICATION(process->gtk));
                                 },
                         });
  // One instance per node, not per user: the node is the unique one on the session bus.
  p->gtk = gtk_application_new(std::string(shell::kIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(p->gtk, "activate", G_CALLBACK(on_activate), p.get());
  char* arguments[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  const int status = g_application_run(G_APPLICATION(p->gtk), argc > 0 ? 1 : 0, arguments);
  p->link->close();
  if (p->map_timer != 0) g_source_remove(std::exchange(p->map_timer, 0));
  if (p->window != nullptr) gtk_widget_destroy(GTK_WIDGET(p->window));
  g_object_unref(p->gtk);
  return status;
}

}  // namespace node_lib::window
