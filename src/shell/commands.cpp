/*
 * Looks a page command up by name in one table and runs its body. `dispatch_command` calls
 * main-thread bodies on the spot and starts the others as coroutines on the context's executor;
 * both paths end in `answer`, which passes the outcome to a `Responder`. The responder owns the
 * two callbacks, uses at most one of them, and rejects on destruction if it still owes an answer.
 * Exceptions derived from std::exception become rejections of that one command.
 */
#include "shell/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <exception>
#include <utility>

#include "core/config.hpp"
#include "core/node_files.hpp"
#include "shell/command_args.hpp"
#include "shell/command_tasks.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace node_lib::commands {

namespace asio = boost::asio;
using tasks::Answer;

// ---------------------------------------------------------------------------------------------------
// Responder.

Responder::Responder(Reply resolve, Reply reject) : resolve_(std::move(resolve)), reject_(std::move(reject)) {}

// The source's callbacks are set to null explicitly, because a moved-from callback need not be
// empty. Otherwise the source could still count as unanswered and reject from its destructor.
Responder::Responder(Responder&& other) noexcept
    : resolve_(std::exchange(other.resolve_, nullptr)), reject_(std::exchange(other.reject_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  // Without this check, assigning a responder to itself would reject its own pending answer.
  if (this != &other) {
    // The answer this one still owed.
    if (!answered()) reject(kAbandoned);
    resolve_ = std::exchange(other.resolve_, nullptr);
    reject_ = std::exchange(other.reject_, nullptr);
  }
  return *this;
}

// A responder dropped without an answer, for instance with a coroutine that never finished, still
// rejects, so the page's call does not wait forever.
Responder::~Responder() {
  if (!answered()) reject(kAbandoned);
}

// The text must already be JSON; nothing here checks or quotes it.
void Responder::resolve(std::string json) { finish(true, std::move(json)); }

// Takes plain text and makes a JSON string of it: not "x" becomes "not \"x\"". Malformed UTF-8 is
// converted lossily, so an error message can be delivered whatever bytes it holds.
void Responder::reject(std::string_view message) {
  std::string json;
  json::append_string(json, text::utf8_lossy(message));
  finish(false, std::move(json));
}

void Responder::finish(bool ok, std::string json) {
  // Taken out first: whatever the callback does, this responder never answers again.
  Reply resolve = std::exchange(resolve_, nullptr);
  // Taken out although only one of the two is used; the one left behind would still be callable.
  Reply reject = std::exchange(reject_, nullptr);
  Reply& reply = ok ? resolve : reject;
  // A second answer finds both callbacks null and ends here without effect.
  if (!reply) return;
  try {
    reply(std::move(json));
  } catch (...) {
    // Delivery is the shell's; a failure there must not reach the body that answered.
  }
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Main-thread bodies.

const std::string kNull = "null";

Answer drain_node(const CommandContext& c, const CommandArgs&) {
  lib::drain_node(c.app, c.gate);
  return kNull;
}

Answer auth_status(const CommandContext& c, const CommandArgs&) {
  return deviceauth::write_auth_status(deviceauth::auth_status(node_files::NodeFiles(c.app.config_dir)));
}

Answer resume_node(const CommandContext& c, const CommandArgs&) {
  lib::resume_node(c.app, c.gate);
  return kNull;
}

// The bare words true and false are JSON booleans, so the page receives a boolean and not a
// string.
Answer node_running(const CommandContext& c, const CommandArgs&) {
  return std::string(lib::node_running(c.state) ? "true" : "false");
}

Answer load_node_config(const CommandContext& c, const CommandArgs&) {
  return config::load_node_config(node_files::NodeFiles(c.app.config_dir));
}

Answer save_node_config(const CommandContext& c, const CommandArgs& args) {
  Result<config::NodePreferences> record = args.preferences("config");
  // A record that cannot be read ends the command before `save_node_config` is called.
  if (!record) return std::move(record).error();
  return config::save_node_config(node_files::NodeFiles(c.app.config_dir), std::move(*record), c.app.events.get());
}

// ---------------------------------------------------------------------------------------------------
// The table.

using MainBody = Answer (*)(const CommandContext&, const CommandArgs&);
using TaskBody = async::Awaitable<Answer> (*)(CommandContext, CommandArgs);

// `dispatch_command` chooses by whether `main` is set, not by the `Runs` value. Building rows with
// the two helpers below keeps the pointer and that value in agreement.
struct Entry {
  NodeCommand command;
  MainBody main = nullptr;  // exactly one of the two
  TaskBody task = nullptr;
};

constexpr Entry main_thread(std::string_view name, MainBody body) { return {{name, Runs::main_thread}, body, nullptr}; }
constexpr Entry task(std::string_view name, TaskBody body) { return {{name, Runs::task}, nullptr, body}; }

const std::array<Entry, 16> kEntries = {
    task("sign_out", tasks::sign_out),
    task("stop_node", tasks::stop_node),
    task("start_node", tasks::start_node),
    main_thread("drain_node", drain_node),
    main_thread("auth_status", auth_status),
    main_thread("resume_node", resume_node),
    main_thread("node_running", node_running),
    task("discover_models", tasks::discover_models),
    task("device_auth_poll", tasks::device_auth_poll),
    main_thread("load_node_config", load_node_config),
    main_thread("save_node_config", save_node_config),
    task("device_auth_start", tasks::device_auth_start),
    task("list_relay_activity", tasks::list_relay_activity),
    task("list_capability_packs", tasks::list_capability_packs),
    task("install_capability_pack", tasks::install_capability_pack),
    task("inspect_runtime_binaries", tasks::inspect_runtime_binaries),
};

// Index i here is the same command as index i in `kEntries`, which `find_command` relies on. The
// sizes must change together: a seventeenth row in `kEntries` alone would make this loop write
// past the end of `out`.
const std::array<NodeCommand, 16> kCommands = [] {
  std::array<NodeCommand, 16> out{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) out[i] = kEntries[i].command;
  return out;
}();

// Compares names exactly, including case, and returns null for an unknown one.
const Entry* find_entry(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.command.name == name) return &e;
  }
  return nullptr;
}

// Answers with the body's JSON text or its error text. The page takes the text as JSON, so a result
// that is not well-formed UTF-8 could not be read there: that is refused with the reason.
void answer(Responder& responder, Answer outcome) {
  if (!outcome) {
    responder.reject(outcome.error().message());
    return;
  }
  if (std::optional<std::string> bad = text::utf8_error(*outcome)) {
    responder.reject("the result could not be converted to JSON: " + *bad);
    return;
  }
  responder.resolve(std::move(*outcome));
}

// Parameters are taken by value because the coroutine outlives the call to `dispatch_command`. The
// responder lives in its frame, so a frame destroyed early rejects through the destructor.
async::Awaitable<void> run_task(TaskBody body, CommandContext context, CommandArgs args, Responder responder) {
  try {
    auto running = body(std::move(context), std::move(args));
    Answer outcome = co_await std::move(running);
    answer(responder, std::move(outcome));
  } catch (const std::exception& e) {
    // An internal fault still answers the page, and only this command fails.
    responder.reject(e.what());
  }
}

}  // namespace

std::span<const NodeCommand> node_commands() { return kCommands; }

const NodeCommand* find_command(std::string_view name) {
  const Entry* e = find_entry(name);
  // The entry's distance from the start of its table is the index: "stop_node" is the second row,
  // so the result points to `kCommands[1]`.
  return e == nullptr ? nullptr : &kCommands[static_cast<std::size_t>(e - kEntries.data())];
}

// The result tells the caller who answers. With `not_ours` the responder is untouched and the
// caller still owes the answer; with `answered` it has been used; with `started` it has been moved
// into the task and the caller must leave it alone.
Dispatch dispatch_command(const CommandContext& context, std::string_view name, nlohmann::json args,
                          Responder& responder) {
  const Entry* entry = find_entry(name);
  if (entry == nullptr) return Dispatch::not_ours;
  // `CommandArgs` keeps only a view of the name, so it gets the table's copy; the caller's `name`
  // may be gone while a task still runs.
  CommandArgs reader(entry->command.name, std::move(args));

  if (entry->main != nullptr) {
    try {
      answer(responder, entry->main(context, reader));
    } catch (const std::exception& e) {
      responder.reject(e.what());
    }
    return Dispatch::answered;
  }

  // Has to come before the responder is moved into the task, as the rejection needs it here.
  if (!context.app.executor) {
    responder.reject("command `" + std::string(entry->command.name) + "` needs the node executor, which is not set");
    return Dispatch::answered;
  }
  auto running = run_task(entry->task, context, std::move(reader), std::move(responder));
  // Nothing waits for the coroutine's completion; its result reaches the page only through the
  // responder.
  asio::co_spawn(context.app.executor, std::move(running), asio::detached);
  return Dispatch::started;
}

}  // namespace node_lib::commands
