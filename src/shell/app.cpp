// The desktop program: one GTK application (unique on the session bus), one window holding the
// page, the node executor beside the toolkit's main loop, and the start-up steps of startup.hpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_agent.hpp"
#include "core/config.hpp"
#include "core/event_sink.hpp"
#include "core/lifecycle.hpp"
#include "core/node_files.hpp"
#include "core/work_gate.hpp"
#include "platform/child_records.hpp"
#include "platform/config_dir.hpp"
#include "platform/current_executable.hpp"
#include "platform/descendants.hpp"
#include "platform/instance_lock.hpp"
#include "platform/launch_at_login.hpp"
#include "platform/process_arguments.hpp"
#include "runtime/work_dir.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/last_events.hpp"
#include "shell/main_thread.hpp"
#include "shell/menus.hpp"
#include "shell/run.hpp"
#include "shell/startup.hpp"
#include "shell/test_scripts.hpp"
#include "shell/updates_gtk.hpp"
#include "shell/url_opener.hpp"
#include "shell/webview.hpp"
#include "shell/window_icon.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"

namespace node_lib {

namespace {

using shell::MainWindow;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "ostrel-node: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// How long the window stays hidden before its page (and with it the web engine's processes) goes.
constexpr std::chrono::milliseconds kViewRelease = std::chrono::seconds(60);

// Test hooks of the desktop tests, read once at start-up: a file every emitted event is appended to
// (one JSON line each), a switch that makes the context thread fail, a directory whose scripts
// run in the page (shell/test_scripts.hpp), another page loaded instead of the node's own, and
// the hidden window's release delay in milliseconds.
struct TestHooks {
  std::optional<std::string> event_log;
  bool fail_context = false;
  std::optional<std::string> script_dir;
  std::string page_url;
  std::chrono::milliseconds view_release = kViewRelease;

  static TestHooks from(const env::Env& env) {
    TestHooks hooks;
    hooks.event_log = env.get("OSTREL_NODE_TEST_EVENT_LOG");
    hooks.fail_context = env.get("OSTREL_NODE_TEST_FAIL_CONTEXT") == "1";
    hooks.script_dir = env.get("OSTREL_NODE_TEST_SCRIPT_DIR");
    hooks.page_url = env.get("OSTREL_NODE_TEST_PAGE_URL").value_or("");
    if (const std::optional<std::string> text = env.get("OSTREL_NODE_TEST_VIEW_RELEASE_MS")) {
      unsigned int ms = 0;
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
      if (error == std::errc{} && end == text->data() + text->size()) hooks.view_release = std::chrono::milliseconds(ms);
    }
    return hooks;
  }
};

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkWindow* window) : window_(window) {}
  void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  void focus() override { gtk_window_present(window_); }
  GtkWindow* window() const { return window_; }

 private:
  GtkWindow* window_;
};

// Everything the program shares between the toolkit's callbacks and the node.
struct Program {
  TestHooks hooks;
  std::vector<std::string> arguments;
  async::NodeExecutor node;
  lib::NodeState state;
  work_gate::DeviceWorkGate gate;
  app::AppHandle app;
  GtkApplication* gtk = nullptr;
  std::unique_ptr<GtkMainWindow> main_window;
  WebKitWebView* view = nullptr;  // only while the window is shown or hidden for less than the delay
  guint view_release = 0;         // the armed release timer's source
  shell::BridgeHandlers bridge;
  shell::LastEvents last_events;  // main thread only
  std::optional<commands::CommandContext> commands;
  std::mutex event_log_mutex;
  bool quit_requested = false;  // main thread only: a terminating signal came (maybe before the loop ran)
  bool looping = false;         // main thread only: the application's loop runs
};

struct PendingEvent {
  Program* program;
  std::string name;
  std::string payload;
};

gboolean deliver_on_main(gpointer data) {
  std::unique_ptr<PendingEvent> event(static_cast<PendingEvent*>(data));
  event->program->last_events.keep(event->name, event->payload);
  if (event->program->view != nullptr) shell::deliver_event(event->program->view, event->name, event->payload);
  return G_SOURCE_REMOVE;
}

// From any thread: recorded for the tests at once, delivered to the page on the main context.
Status deliver(Program& program, std::string_view name, const nlohmann::json& payload) {
  std::string text = payload.dump();
  if (program.hooks.event_log) {
    const std::lock_guard lock(program.event_log_mutex);
    std::ofstream out(*program.hooks.event_log, std::ios::app);
    out << nlohmann::json{{"event", std::string(name)}, {"payload", payload}}.dump() << '\n';
  }
  auto* event = new PendingEvent{&program, std::string(name), std::move(text)};
  shell::invoke_on_main(event, deliver_on_main);
  return Status{};
}

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  auto* program = static_cast<Program*>(data);
  return shell::veto_close(program->state, *program->main_window) ? TRUE : FALSE;
}

// The page exists only while the window is shown and a while after it was hidden: a hidden page's
// web process holds a few hundred MiB and redraws the node's events nobody sees. A page made anew
// gets the node's state from the kept last events and fetches its lists as at any page start.
void on_window_show(GtkWidget* window, gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->view_release != 0) g_source_remove(std::exchange(program->view_release, 0));
  if (program->view != nullptr) return;
  program->view = shell::make_page_view(&program->bridge, program->hooks.page_url);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(program->view));
  gtk_widget_show(GTK_WIDGET(program->view));
}

gboolean release_view(gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->view_release = 0;
  if (program->view == nullptr || gtk_widget_get_visible(GTK_WIDGET(program->main_window->window()))) {
    return G_SOURCE_REMOVE;
  }
  // The window's reference was the view's last: its page closes and its web process ends.
  gtk_widget_destroy(GTK_WIDGET(std::exchange(program->view, nullptr)));
  return G_SOURCE_REMOVE;
}

void on_window_hide(GtkWidget* /*window*/, gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->view == nullptr || program->view_release != 0) return;
  program->view_release = g_timeout_add(static_cast<guint>(program->hooks.view_release.count()), release_view, program);
}

// A closed window takes its page with it.
void on_window_destroy(GtkWidget* /*window*/, gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->view = nullptr;
  if (program->view_release != 0) g_source_remove(std::exchange(program->view_release, 0));
}

GtkWindow* make_main_window(Program& program) {
  constexpr shell::WindowConfig config = shell::kMainWindow;
  shell::set_default_window_icon();
  GtkWidget* window = gtk_application_window_new(program.gtk);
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
  if (program.hooks.script_dir) shell::watch_test_scripts(&program.view, *program.hooks.script_dir);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &program);
  g_signal_connect(window, "show", G_CALLBACK(on_window_show), &program);
  g_signal_connect(window, "hide", G_CALLBACK(on_window_hide), &program);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &program);
  shell::add_menu_actions(program.gtk, GTK_WINDOW(window), &program.view);
  return GTK_WINDOW(window);
}

// What a quit gives the node to end: longer than the session's whole teardown (its jobs' grace,
// then its request tasks' and writer's), so that nothing ordinary runs past it.
constexpr auto kQuitGrace = std::chrono::seconds(20);
// What the files the blocking pool is still writing get once the node thread has ended.
constexpr auto kFilesGrace = std::chrono::seconds(5);
// How long the owners of killed children get to see them end.
constexpr std::chrono::milliseconds kOwnersGrace{500};
// How long killed children get to hand their own children over.
constexpr std::chrono::milliseconds kChildrenGrace = std::chrono::seconds(2);

// A desktop session's logout (SIGTERM), a terminal's ^C (SIGINT) or hang-up (SIGHUP): a quit, also
// when it comes before the application's loop runs.
gboolean on_quit_signal(gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->quit_requested = true;
  if (program->looping) g_application_quit(G_APPLICATION(program->gtk));
  return G_SOURCE_CONTINUE;
}

// Waits on the main thread, which keeps delivering what the node records meanwhile, until `done`
// holds or `deadline` passes.
bool wait_on_main(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends the node, as a sign-out's stop does: no start taken any more and one under way overtaken, no
// new work, the session loop told to stop (its end cancels running work). Waits within kQuitGrace for
// the loop's whole teardown and for the starts, stops and sign-outs under way (a sign-out clicked
// before the quit deletes the sign-in); commands handed to the node before the quit have begun by
// the time the barrier has run.
void end_node(Program& program) {
  program.state.begin_quit(program.gate);
  program.state.fire_stop_signal();
  const auto deadline = std::chrono::steady_clock::now() + kQuitGrace;
  auto reached = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(program.node.executor(), [reached] { reached->store(true); });
  (void)wait_on_main([&reached] { return reached->load(); }, deadline);
  // A start may have been begun by a command of the barrier's time: it sees the quit, its loop the stop.
  (void)wait_on_main(
      [&program] {
        program.state.fire_stop_signal();
        return program.state.settled();
      },
      deadline);
}

// The program's end once its loop has returned. Nothing of the node runs after the node thread has
// been joined, and nothing reaches the page after the loop. The node's state is then left as it is,
// never destroyed: a task still suspended (a refresh whose reply never came, say) would otherwise be
// destroyed against state going away, and it can do no harm once its thread has ended, its children
// are gone and the files being written are written.
void end_program(std::unique_ptr<Program> program) {
  program->view = nullptr;
  if (program->view_release != 0) g_source_remove(std::exchange(program->view_release, 0));
  end_node(*program);
  // What the children still running leave behind when they are killed becomes ours to end.
  platform::adopt_orphans();
  // Killed while the node thread still runs, so that the owners of dropped runs (a music run drained
  // to its end) see their children end and remove what they wrote.
  if (platform::child_records::end_leftovers() > 0) {
    (void)wait_on_main([] { return false; }, std::chrono::steady_clock::now() + kOwnersGrace);
  }
  program->node.join();
  (void)async::wait_for_blocking_pool(kFilesGrace);
  // Events recorded meanwhile hold memory until taken off the main context.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // A child a blocking job started meanwhile, and what killed children handed over.
  (void)platform::child_records::end_leftovers();
  (void)platform::end_children(kChildrenGrace);
  static Program* const left = program.release();
  (void)left;
}

// Children are recorded while they run in a private directory beside the instance lock. A run of the
// program that was killed (SIGKILL, a crash) left its children running: they are ended before this
// run starts any work beside them. Only under the lock, so no other instance's children are there.
void end_leftover_children(const std::filesystem::path& lock_path) {
  Result<std::filesystem::path> dir =
      work_dir::ensure(lock_path.parent_path() / (std::string(shell::kIdentifier) + ".children"));
  if (!dir) return;  // nothing recorded either, then
  platform::child_records::use_directory(*dir);
  (void)platform::child_records::end_leftovers();
}

void start_launch_task(Program& program, shell::LaunchParameters parameters) {
  auto task = shell::launch_task(program.app, program.state, program.gate, std::move(parameters));
  boost::asio::co_spawn(program.node.executor(), std::move(task), boost::asio::detached);
}

void on_activate(GtkApplication* /*gtk*/, gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->quit_requested) return;  // ending: nothing shown, nothing started
  if (program->main_window) {
    // A second launch of the program handed over to this one.
    shell::second_launch(program->main_window.get());
    return;
  }
  shell::ApplicationMenu menu = shell::build_default_menu();
  gtk_application_set_menubar(program->gtk, G_MENU_MODEL(menu.bar));
  g_object_unref(menu.bar);
  program->main_window = std::make_unique<GtkMainWindow>(make_main_window(*program));
  GtkWidget* window = GTK_WIDGET(program->main_window->window());
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  if (shell::wants_background(program->arguments)) {
    // On the display but never mapped, as a shown and hidden window is; no page until it is shown.
    gtk_widget_realize(window);
  } else {
    gtk_widget_show_all(window);
  }

  const node_files::NodeFiles files(program->app.config_dir);
  shell::SetupHook hook{
      .install_updates = [program] { return updates::install(program->gtk, program->gate); },
      .remove_legacy_state = [files] { return config::remove_legacy_direct_executor_state(files); },
      .arguments = program->arguments,
      .main_window = program->main_window.get(),
      .load_preferences = [files] { return config::load_preferences(files); },
      .start_launch_task = [program](shell::LaunchParameters p) { start_launch_task(*program, std::move(p)); },
  };
  if (Status setup = shell::run_setup_hook(program->app, hook); !setup) {
    fatal("setup failed: " + setup.error().message());
  }
}

}  // namespace

// The shell's own page services: the URL opener and launch at login (a per-user autostart entry
// that starts this program with "--background").
shell::BridgeHandlers shell_services(const env::Env& env) {
  const std::optional<std::filesystem::path> executable = platform::current_executable();
  Result<platform::LaunchAtLogin> login = platform::LaunchAtLogin::user(
      env, std::string(shell::kProductName),
      {executable ? executable->string() : std::string(shell::kExecutableName), std::string(shell::kBackgroundFlag)});
  auto shared = std::make_shared<Result<platform::LaunchAtLogin>>(std::move(login));
  shell::BridgeHandlers handlers;
  handlers.open_url = [](const std::string& url) { return shell::open_url(url); };
  handlers.autostart_enabled = [shared]() -> Result<bool> {
    if (!*shared) return shared->error();
    return (*shared)->is_enabled();
  };
  handlers.autostart_enable = [shared]() -> Status {
    if (!*shared) return shared->error();
    return (*shared)->enable();
  };
  handlers.autostart_disable = [shared]() -> Status {
    if (!*shared) return shared->error();
    return (*shared)->disable();
  };
  return handlers;
}

void run() {
  // The web engine's system memory monitor wakes the program every second or so to read the system's
  // memory figures; for one small page it only keeps an idle node busy. A user's own setting stands.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  auto program = std::make_unique<Program>();
  // Ours from the first moment: a terminating signal during start-up is a quit as well.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, program.get());
  const env::Env env = env::Env::process();
  program->hooks = TestHooks::from(env);
  program->arguments = platform::process_arguments();
  program->bridge = shell_services(env);
  Program* p = program.get();
  program->bridge.last_event = [p](const std::string& name) { return p->last_events.last(name); };
  program->app = app::AppHandle{
      .config_dir = platform::ConfigDir::user(env),
      .events = std::make_shared<event_sink::EventSink>(
          [p](std::string_view name, const nlohmann::json& payload) { return deliver(*p, name, payload); }),
      .executor = program->node.executor(),
      .session_loop = agent::run_agent,
  };

  commands::CommandContext command_context;
  command_context.app = program->app;
  command_context.state = program->state;
  command_context.gate = program->gate;
  program->commands.emplace(std::move(command_context));
  program->bridge.command = [p](const std::string& name, nlohmann::json args, shell::Reply reply) {
    commands::Responder responder([reply](std::string json) { reply.resolve_json(json); },
                                  [reply](std::string json) { reply.reject_json(json); });
    if (commands::dispatch_command(*p->commands, name, std::move(args), responder) == commands::Dispatch::not_ours) {
      responder.reject("command " + name + " not found");
    }
    return true;
  };

  // GTK would end the program with status 1 and only its own warning when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (display == nullptr) display = g_getenv("DISPLAY");
    fatal(std::string("the application failed to run: cannot open display: ") + (display != nullptr ? display : ""));
  }

  const std::string identifier(shell::kIdentifier);
  program->gtk = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(program->gtk), nullptr, &error)) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    fatal("the application failed to run: " + message);
  }
  if (g_application_get_is_remote(G_APPLICATION(program->gtk))) {
    // The running instance shows its window; this process starts nothing.
    g_application_activate(G_APPLICATION(program->gtk));
    g_object_unref(program->gtk);
    return;
  }
  // Without a session bus the application is not unique; the lock keeps a second node out anyway.
  Result<std::filesystem::path> lock_path = platform::InstanceLock::user_path(env);
  if (!lock_path) fatal(lock_path.error().message());
  Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(*lock_path);
  if (!lock) {
    std::fprintf(stderr, "ostrel-node: %s\n", lock.error().message().c_str());
    g_object_unref(program->gtk);
    std::exit(1);
  }

  end_leftover_children(*lock_path);

  Status context;
  const bool fail_context = program->hooks.fail_context;
  const Status thread = shell::run_on_context_thread([&context, fail_context] {
    context = fail_context ? Status(make_error("failing as the test asked")) : shell::build_application_context();
  });
  if (!thread) fatal(thread.error().message());
  if (!context) fatal("the generated application context failed during creation: " + context.error().message());

  g_signal_connect(program->gtk, "activate", G_CALLBACK(on_activate), program.get());
  // A signal that came during start-up is dispatched here; the program then ends without running.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  int status = 0;
  if (!program->quit_requested) {
    char* argv0 = program->arguments.empty() ? nullptr : program->arguments.front().data();
    char* argv[] = {argv0, nullptr};
    program->looping = true;
    status = g_application_run(G_APPLICATION(program->gtk), argv0 != nullptr ? 1 : 0, argv);
    program->looping = false;
  }
  program->quit_requested = true;
  GtkApplication* gtk = program->gtk;
  end_program(std::move(program));
  g_object_unref(gtk);
  if (status != 0) fatal("the application failed to run: exit status " + std::to_string(status));
}

}  // namespace node_lib
