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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/linked_child.hpp"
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

  static TestHooks from(const env::Env& env) {
    return TestHooks{
        .script_dir = env.get("OSTREL_NODE_TEST_SCRIPT_DIR"),
        .page_url = env.get("OSTREL_NODE_TEST_PAGE_URL").value_or(""),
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
};

constexpr guint kFirstDrawLimitMs = 3000;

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

gboolean on_first_draw_limit(gpointer data) {
  auto* p = static_cast<WindowProcess*>(data);
  p->map_timer = 0;
  p->drawn = true;  // mapped with whatever the page shows: it does not hold the window back again
  log_line("the page did not draw within " + std::to_string(kFirstDrawLimitMs) + " ms; the window is shown anyway");
  map_window(*p);
  return G_SOURCE_REMOVE;
}

// The page's web process ended (a crash of the web engine, its memory limit): the page would stay
// dead, so it loads again, and the node answers its listening with the state it kept.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer /*data*/) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went past its memory limit"
                                                                          : "was ended";
  log_line(std::string("warning: the page's web process ") + why + "; the page loads again");
  webkit_web_view_reload(view);
}

// The page is made at the first show (or any other first showing of the window); this process goes
// a while after a hide (the node ends it), taking the page and the web engine's processes with it.
void make_view(WindowProcess& p) {
  if (p.view != nullptr) return;
  p.view = make_page_view(&p.bridge, p.hooks.page_url);
  g_signal_connect(p.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  gtk_container_add(GTK_CONTAINER(p.window), GTK_WIDGET(p.view));
  gtk_widget_show(GTK_WIDGET(p.view));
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
                   const auto waiting = p.waiting.find(m.id);
                   if (waiting == p.waiting.end()) {
                     log_line("refused a message from the node: no page call " + std::to_string(m.id) + " waits");
                     return;
                   }
                   const Reply reply = std::move(waiting->second);
                   p.waiting.erase(waiting);
                   reply.answer(m.answer);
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
  p->view = nullptr;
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
