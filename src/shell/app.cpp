// The node process: one GIO application (unique on the session bus), the node executor beside GLib's
// main loop, the window in a window process of its own behind the window link, and the start-up steps
// of startup.hpp. No toolkit and no web engine here: a node never shown opens no display.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gio/gio.h>
#include <glib-unix.h>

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
#include "platform/process/child_records.hpp"
#include "platform/files/config_dir.hpp"
#include "platform/process/current_executable.hpp"
#include "platform/process/broken_pipes.hpp"
#include "platform/system/free_memory.hpp"
#include "platform/process/helper_program.hpp"
#include "platform/files/instance_lock.hpp"
#include "platform/system/launch_at_login.hpp"
#include "platform/process/process_arguments.hpp"
#include "platform/host/run_host.hpp"
#include "runtime/runtime.hpp"
#include "runtime/work_dir.hpp"
#include "shell/app_config.hpp"
#include "shell/commands.hpp"
#include "shell/last_events.hpp"
#include "shell/main_thread.hpp"
#include "shell/node_application.hpp"
#include "shell/run.hpp"
#include "shell/startup.hpp"
#include "shell/updates_glib.hpp"
#include "shell/window_link.hpp"
#include "shell/window_messages.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"

namespace node_lib {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "ostrel-node: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The program's log: one line on its standard error.
void log_line(const std::string& line) {
  std::fprintf(stderr, "ostrel-node: %s\n", line.c_str());
  std::fflush(stderr);
}

// How long the window stays hidden before its window process (and with it the page and the web
// engine's processes) goes.
constexpr std::chrono::milliseconds kWindowEnd = std::chrono::seconds(60);

// How long a launch that shows the window lets its window process tell that there is no display
// before the node starts without waiting any longer: the node of a launch that cannot show its
// window is not started, and one whose window process hangs or stops is not held.
constexpr std::chrono::milliseconds kDisplayDecision{3'000};

// Test hooks of the desktop tests, read once at start-up: a file every emitted event is appended to
// (one JSON line each), a switch that makes the context thread fail, the hidden window's end delay
// and the window process's start limit in milliseconds. The page's own hooks are the window
// process's (window/window.hpp).
struct TestHooks {
  std::optional<std::string> event_log;
  bool fail_context = false;
  std::chrono::milliseconds window_end = kWindowEnd;
  std::chrono::milliseconds window_start = window_link::kStartLimit;

  static TestHooks from(const env::Env& env) {
    TestHooks hooks;
    hooks.event_log = env.get("OSTREL_NODE_TEST_EVENT_LOG");
    hooks.fail_context = env.get("OSTREL_NODE_TEST_FAIL_CONTEXT") == "1";
    const auto milliseconds = [&env](const char* name, std::chrono::milliseconds& out) {
      const std::optional<std::string> text = env.get(name);
      if (!text) return;
      unsigned int ms = 0;
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
      if (error == std::errc{} && end == text->data() + text->size()) out = std::chrono::milliseconds(ms);
    };
    milliseconds("OSTREL_NODE_TEST_VIEW_RELEASE_MS", hooks.window_end);
    milliseconds("OSTREL_NODE_TEST_WINDOW_START_MS", hooks.window_start);
    return hooks;
  }
};

// The shell's own page services kept in the node: launch at login (a per-user autostart entry that
// starts this program with "--background"). The URL opener is the window process's.
struct PageServices {
  std::function<Result<bool>()> autostart_enabled;
  std::function<Status()> autostart_enable;
  std::function<Status()> autostart_disable;
};

// Everything the program shares between GLib's callbacks and the node.
struct Program {
  TestHooks hooks;
  std::vector<std::string> arguments;
  async::NodeExecutor node;
  lib::NodeState state;
  work_gate::DeviceWorkGate gate;
  app::AppHandle app;
  GApplication* application = nullptr;
  std::unique_ptr<window_link::WindowLink> window;  // made at the first activation
  PageServices services;
  shell::LastEvents last_events;  // main thread only
  std::optional<commands::CommandContext> commands;
  std::mutex event_log_mutex;
  bool quit_requested = false;  // main thread only: a terminating signal came (maybe before the loop ran)
  bool looping = false;         // main thread only: the application's loop runs
  bool node_begun = false;      // main thread only: the start-up steps have run
  guint display_decision = 0;   // main thread only: the start's wait for the window process's display
  // Main thread only: why the program fails once it has ended (its window process found no display
  // after the node had begun).
  std::optional<std::string> failure;
};

struct PendingEvent {
  Program* program;
  std::string name;
  std::string payload;
};

gboolean deliver_on_main(gpointer data) {
  std::unique_ptr<PendingEvent> event(static_cast<PendingEvent*>(data));
  event->program->last_events.keep(event->name, event->payload);
  if (event->program->window) event->program->window->send_event(event->name, event->payload);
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

void emit_warning(Program& program, const std::string& message) {
  program.app.emit(event_sink::kNodeLog, nlohmann::json{{"level", "warning"}, {"message", message}});
}

// A close request from the window: while the node runs the window only hides; otherwise the close
// ends the program, as the end of its last window does.
void on_close_requested(Program& program) {
  if (!shell::veto_close(program.state, *program.window)) g_application_release(program.application);
}

void answer_autostart(const Program& program, window_messages::AutostartAction action,
                      const window_link::PageReply& reply) {
  using window_messages::AutostartAction;
  if (action == AutostartAction::is_enabled) {
    const Result<bool> enabled = program.services.autostart_enabled();
    return enabled ? reply.resolve(*enabled) : reply.reject(enabled.error().message());
  }
  const Status done = action == AutostartAction::enable ? program.services.autostart_enable()
                                                        : program.services.autostart_disable();
  return done ? reply.resolve(nullptr) : reply.reject(done.error().message());
}

void invoke_command(Program& program, const std::string& name, nlohmann::json args, window_link::PageReply reply) {
  commands::Responder responder([reply](std::string json) { reply.resolve_json(json); },
                                [reply](std::string json) { reply.reject_json(json); });
  if (commands::dispatch_command(*program.commands, name, std::move(args), responder) == commands::Dispatch::not_ours) {
    responder.reject("command " + name + " not found");
  }
}

// A helper program (the window program, the run host) beside this program in the build tree, or where
// the installation puts it; when neither is found, the path beside the program, whose start then fails
// with the system's text.
std::filesystem::path helper_program(std::string_view name, std::string_view what) {
  const std::optional<std::filesystem::path> executable = platform::current_executable();
  if (!executable) return std::filesystem::path(name);
  Result<std::filesystem::path> found = platform::find_helper_program(*executable, name, NODE_LIBEXEC_FROM_BIN, what);
  return found ? *found : executable->parent_path() / name;
}

std::unique_ptr<window_link::WindowLink> make_window_link(Program& program) {
  Program* p = &program;
  window_link::Handlers handlers{
      .invoke = [p](std::string name, nlohmann::json args,
                    window_link::PageReply reply) { invoke_command(*p, name, std::move(args), std::move(reply)); },
      .listen =
          [p](const std::string& event, window_link::PageReply reply) {
            // The page registered its listener before it asked, so these reach it as emissions do.
            for (const std::string& early : p->last_events.take_early_logs(event)) p->window->send_event(event, early);
            const std::optional<std::string> last = p->last_events.last(event);
            return last ? reply.resolve_json(*last) : reply.resolve(nullptr);
          },
      .autostart = [p](window_messages::AutostartAction action,
                       window_link::PageReply reply) { answer_autostart(*p, action, reply); },
      .close_requested = [p] { on_close_requested(*p); },
      .quit = [p] { g_application_quit(p->application); },
      .check_for_updates = [] { node_updates_check_for_updates(); },
      .warn = [p](const std::string& warning) { emit_warning(*p, warning); },
      .log = &log_line,
  };
  return std::make_unique<window_link::WindowLink>(
      window_link::Options{
          .program = helper_program(window_link::kWindowProgram, "the window program"),
          .end_delay = program.hooks.window_end,
          .start_limit = program.hooks.window_start},
      std::move(handlers));
}

// What a quit gives the node to end: longer than the session's whole teardown (its jobs' grace,
// then its request tasks' and writer's), so that nothing ordinary runs past it.
constexpr auto kQuitGrace = std::chrono::seconds(20);
// What the files the blocking pool is still writing get once the node thread has ended.
constexpr auto kFilesGrace = std::chrono::seconds(5);
// How long the owners of killed children get to see them end.
constexpr std::chrono::milliseconds kOwnersGrace{500};
// How long the run host gets to end everything below it: its own bound (a killed child that is slow
// to die), and its exit.
constexpr std::chrono::milliseconds kChildrenGrace = platform::run_host::kQuitWait;

// A desktop session's logout (SIGTERM), a terminal's ^C (SIGINT) or hang-up (SIGHUP): a quit, also
// when it comes before the application's loop runs.
gboolean on_quit_signal(gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->quit_requested = true;
  if (program->looping) g_application_quit(program->application);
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
  // The window process is told to end and goes meanwhile.
  if (program->window) program->window->close();
  end_node(*program);
  if (program->window) program->window->reap(window_link::kEndLimit);
  // Ended while the node thread still runs, so that the owners of dropped runs (a music run drained
  // to its end) see their children end and remove what they wrote. What the records still name (a run
  // host that died on the way) goes too.
  const std::size_t running = platform::run_host::end(kChildrenGrace);
  if (running + platform::child_records::end_leftovers() > 0) {
    (void)wait_on_main([] { return false; }, std::chrono::steady_clock::now() + kOwnersGrace);
  }
  program->node.join();
  (void)async::wait_for_blocking_pool(kFilesGrace);
  // Events recorded meanwhile hold memory until taken off the main context.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // A child a blocking job started meanwhile (through a new run host).
  (void)platform::run_host::end(kChildrenGrace);
  (void)platform::child_records::end_leftovers();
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
  auto task = shell::launch_task(program.app, program.state, program.gate, std::move(parameters), &log_line);
  boost::asio::co_spawn(program.node.executor(), std::move(task), boost::asio::detached);
}

// The start-up steps once the launch knows whether it can show its window (or has stopped waiting
// to know): the node's setup and start, then the window shown when the launch shows it.
void begin_node(Program& program, bool shown) {
  if (program.node_begun || program.quit_requested) return;
  program.node_begun = true;
  if (program.display_decision != 0) g_source_remove(std::exchange(program.display_decision, 0));
  const node_files::NodeFiles files(program.app.config_dir);
  Program* p = &program;
  shell::SetupHook hook{
      .install_updates = [p] { return updates::install(p->gate, [p] { p->window->show_update_item(); }); },
      .remove_legacy_state = [files] { return config::remove_legacy_direct_executor_state(files); },
      .arguments = program.arguments,
      .main_window = program.window.get(),
      .load_preferences = [files] { return config::load_preferences(files); },
      .start_launch_task = [p](shell::LaunchParameters parameters) { start_launch_task(*p, std::move(parameters)); },
  };
  if (Status setup = shell::run_setup_hook(program.app, hook); !setup) {
    fatal("setup failed: " + setup.error().message());
  }
  if (shown) program.window->show();
}

std::string no_display_text() {
  const char* display = g_getenv("DISPLAY");
  return std::string("the application failed to run: cannot open display: ") + (display != nullptr ? display : "");
}

void on_window_start(Program& program, window_link::WindowLink::Start start) {
  if (program.quit_requested) return;
  if (start != window_link::WindowLink::Start::no_display) return begin_node(program, true);
  if (!program.node_begun) fatal(no_display_text());
  // Known only after the node began: it ends as at a quit, and the program fails then.
  program.failure = no_display_text();
  g_application_quit(program.application);
}

gboolean on_display_decision(gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->display_decision = 0;
  begin_node(*program, true);
  return G_SOURCE_REMOVE;
}

void on_activate(GApplication* application, gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->quit_requested) return;  // ending: nothing shown, nothing started
  if (program->window) {
    // A second launch of the program handed over to this one.
    program->window->set_activation_token(shell::activation_token(application));
    shell::second_launch(program->window.get());
    return;
  }
  // Running from now on, whether or not a window is there (a close while stopped lets go).
  g_application_hold(application);
  program->window = make_window_link(*program);
  if (shell::wants_background(program->arguments)) return begin_node(*program, false);
  // The window process opens the display while the main loop runs on; a start that cannot show the
  // window fails without a display, and the node is not started when that is known in time.
  program->window->set_activation_token(shell::activation_token(application));
  program->window->start([program](window_link::WindowLink::Start start) { on_window_start(*program, start); },
                         program->hooks.window_start);
  if (!program->node_begun) {
    program->display_decision =
        g_timeout_add(static_cast<guint>(kDisplayDecision.count()), &on_display_decision, program);
  }
}

// How long a second launch waits for its activation to leave for the running instance.
constexpr auto kHandOver = std::chrono::seconds(2);

// The activation of a second launch is a message on its way to the running instance: it must have
// left before this process ends, which is soon, since this program loads no toolkit.
void hand_over_activation(GApplication* application) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (bus == nullptr) return;
  bool flushed = false;
  g_dbus_connection_flush(
      bus, nullptr, +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &flushed);
  const auto deadline = std::chrono::steady_clock::now() + kHandOver;
  while (!flushed && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Launch at login: a per-user autostart entry that starts this program with "--background".
PageServices shell_services(const env::Env& env) {
  const std::optional<std::filesystem::path> executable = platform::current_executable();
  Result<platform::LaunchAtLogin> login = platform::LaunchAtLogin::user(
      env, std::string(shell::kProductName),
      {executable ? executable->string() : std::string(shell::kExecutableName), std::string(shell::kBackgroundFlag)});
  auto shared = std::make_shared<Result<platform::LaunchAtLogin>>(std::move(login));
  PageServices services;
  services.autostart_enabled = [shared]() -> Result<bool> {
    if (!*shared) return shared->error();
    return (*shared)->is_enabled();
  };
  services.autostart_enable = [shared]() -> Status {
    if (!*shared) return shared->error();
    return (*shared)->enable();
  };
  services.autostart_disable = [shared]() -> Status {
    if (!*shared) return shared->error();
    return (*shared)->disable();
  };
  return services;
}

}  // namespace

void run() {
  // Before any thread (the program's state starts the node's): the environment is changed here.
  shell::take_activation_token();
  // A peer that resets a connection while a file is sent to it ends that send, not the program.
  platform::ignore_broken_pipes();
  // Runs are started by the run host, which owns all they leave; this process adopts nothing, so what
  // the window process opens for the user (a browser) is never the node's to end.
  platform::run_host::use_program(helper_program(platform::run_host::kProgram, "the run host"));
  platform::map_large_blocks_apart();
  auto program = std::make_unique<Program>();
  // Ours from the first moment: a terminating signal during start-up is a quit as well.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, program.get());
  const env::Env env = env::Env::process();
  program->hooks = TestHooks::from(env);
  program->arguments = platform::process_arguments();
  program->services = shell_services(env);
  Program* p = program.get();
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

  program->application = shell::new_node_application(std::string(shell::kIdentifier));
  // Menu -> Quit of the window process comes over the link; this one is the application's own, as a
  // desktop's menu host or a script activates it over the session bus.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit), program->application);
  g_action_map_add_action(G_ACTION_MAP(program->application), G_ACTION(quit));
  g_object_unref(quit);
  GError* error = nullptr;
  if (!g_application_register(program->application, nullptr, &error)) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    fatal("the application failed to run: " + message);
  }
  if (g_application_get_is_remote(program->application)) {
    // The running instance shows its window; this process starts nothing.
    g_application_activate(program->application);
    hand_over_activation(program->application);
    g_object_unref(program->application);
    return;
  }
  // Without a session bus the application is not unique; the lock keeps a second node out anyway.
  Result<std::filesystem::path> lock_path = platform::InstanceLock::user_path(env);
  if (!lock_path) fatal(lock_path.error().message());
  Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(*lock_path);
  if (!lock) {
    std::fprintf(stderr, "ostrel-node: %s\n", lock.error().message().c_str());
    g_object_unref(program->application);
    std::exit(1);
  }

  // Another node of this user may hold another instance lock and still share the work directory: only
  // its lock stops the start. Any other problem with the directory fails just the requests that need
  // it, so the node still starts, where the person sees why.
  const std::filesystem::path work_root = runtime::work_root_in(env);
  const work_dir::Claim work_claim(work_root);
  if (work_claim.outcome() == work_dir::Claim::Outcome::another_node) {
    std::fprintf(stderr, "ostrel-node: %s\n", work_claim.problem().c_str());
    g_object_unref(program->application);
    std::exit(1);
  }
  if (work_claim.outcome() == work_dir::Claim::Outcome::unusable) {
    const std::string warning =
        "the work directory cannot be used, so requests that need it fail until it can: " + work_claim.problem();
    log_line("warning: " + warning);
    emit_warning(*program, warning);
  }

  end_leftover_children(*lock_path);
  // With those children gone, what an earlier run left in the work directory goes too, before any
  // work can start beside it; only under its lock, so no other node's files are there.
  if (work_claim.outcome() == work_dir::Claim::Outcome::locked) {
    work_dir::remove_leftovers(work_root, work_dir::current_owner(),
                               [p](const std::string& warning) { emit_warning(*p, warning); });
  }
  // Started now, so that the first run does not wait for it; a failure is warned of and tried again
  // at the next run.
  platform::run_host::on_warning([p](const std::string& warning) {
    log_line("warning: " + warning);
    emit_warning(*p, warning);
  });
  (void)platform::run_host::start();

  Status context;
  const bool fail_context = program->hooks.fail_context;
  const Status thread = shell::run_on_context_thread([&context, fail_context] {
    context = fail_context ? Status(make_error("failing as the test asked")) : shell::build_application_context();
  });
  if (!thread) fatal(thread.error().message());
  if (!context) fatal("the generated application context failed during creation: " + context.error().message());

  g_signal_connect(program->application, "activate", G_CALLBACK(on_activate), program.get());
  // A signal that came during start-up is dispatched here; the program then ends without running.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  int status = 0;
  if (!program->quit_requested) {
    char* argv0 = program->arguments.empty() ? nullptr : program->arguments.front().data();
    char* argv[] = {argv0, nullptr};
    program->looping = true;
    status = g_application_run(program->application, argv0 != nullptr ? 1 : 0, argv);
    program->looping = false;
  }
  program->quit_requested = true;
  if (program->display_decision != 0) g_source_remove(std::exchange(program->display_decision, 0));
  GApplication* application = program->application;
  const std::optional<std::string> failure = program->failure;
  end_program(std::move(program));
  g_object_unref(application);
  if (failure) fatal(*failure);
  if (status != 0) fatal("the application failed to run: exit status " + std::to_string(status));
}

}  // namespace node_lib
