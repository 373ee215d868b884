// The node's command table: the sixteen commands the page invokes by name, their arguments, which
// run at once on the caller's (the shell's main) thread and which as detached tasks on the node
// executor, and how each answers. No GTK here: the shell hands in a name, a JSON value of arguments
// and a responder, and carries the answer back to the page.
//
// Answers are JSON texts. A result is the body's record as the node writes it (keys in the record's
// order; null for a body without result); a failure is the body's error text, unchanged, as a JSON
// string. Argument errors name the command and the key (command_args.hpp).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/lifecycle.hpp"
#include "core/work_gate.hpp"
#include "platform/net/tls_roots.hpp"
#include "plugins/discovery.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace node_lib::commands {

// The answer of a responder dropped without having answered (its task was destroyed with the
// executor before the body finished).
inline constexpr std::string_view kAbandoned = "the node stopped before the command finished";

// One invocation's answer, given exactly once: `resolve` with a JSON text, or `reject` with a JSON
// string. Move-only. Whoever owns it may answer from any thread; the callbacks are called and dropped
// on that thread (the shell marshals the answer to its own thread and releases what they hold there)
// and must not throw (what they throw is dropped). Dropped unanswered, it rejects with kAbandoned,
// so no page call is left pending.
class Responder {
 public:
  // Receives the answer as JSON text.
  using Reply = std::function<void(std::string json)>;

  Responder(Reply resolve, Reply reject);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Resolves with `json` (a JSON text). Ignored once answered.
  void resolve(std::string json);
  // Rejects with `message` as a JSON string (ill-formed UTF-8 replaced). Ignored once answered.
  void reject(std::string_view message);
  // True once it has answered (or been moved from).
  bool answered() const { return !resolve_ && !reject_; }

 private:
  void finish(bool ok, std::string json);
  Reply resolve_;
  Reply reject_;
};

// What the shell supplies; nothing of it comes from the page. Copied into every task command, so
// each member is a value or a handle on shared, thread-safe state.
struct CommandContext {
  // Configuration directory, the page's events, and `executor`: where task commands (and the
  // session loop) run. Without an executor every task command is rejected.
  app::AppHandle app;
  lib::NodeState state;
  work_gate::DeviceWorkGate gate;
  // The runtime model discovery, runtime inspection and pack installation use.
  runtime::Runtime runtime = runtime::Runtime::standard();
  // Plugin search of the capability packs.
  plugins::PluginSearch plugins = plugins::PluginSearch::standard();
  // The account service of the device sign-in and of refreshing it.
  Result<deviceauth::AccountService> account = deviceauth::account_service();
  // Roots the relay's certificate must chain to (activity list, inventory refresh).
  platform::TlsRoots relay_roots;
};

enum class Runs { main_thread, task };

struct NodeCommand {
  std::string_view name;
  Runs runs;
};

// The sixteen commands.
std::span<const NodeCommand> node_commands();
// The command with exactly this name (case-sensitive), or null.
const NodeCommand* find_command(std::string_view name);

enum class Dispatch {
  not_ours,  // no such command: `responder` is left untouched for the shell's own answer
  answered,  // a main-thread command ran; `responder` has answered
  started,   // a task command is running on the executor; it took `responder` and answers later
};

// Handles one invocation. Main-thread commands read their arguments, run and answer before this
// returns; a task command moves everything into a detached task on `context.app.executor` and
// returns at once (its arguments are read inside the task). The dispatcher keeps no state between
// calls.
Dispatch dispatch_command(const CommandContext& context, std::string_view name, nlohmann::json args,
                          Responder& responder);

}  // namespace node_lib::commands
