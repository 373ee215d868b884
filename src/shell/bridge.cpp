/*
 * Carries the page's calls to the shell's handlers and a reply back for each. The injected script
 * posts a JSON string; `on_message` checks which page the view shows, parses the text and passes
 * it to `handle`, which picks a handler by the message's `kind`. The result goes into a `Reply`,
 * possibly on another thread, and an idle callback on the main context hands it to WebKit as JSON
 * text that the script unpacks. Copies of a `Reply` share one `State`, whose flag lets only the
 * first answer through.
 */
#include "shell/bridge.hpp"

#include <atomic>
#include <string_view>

#include "shell/app_config.hpp"

namespace node_lib::shell {

namespace {

// The script's `messageHandlers.ostrel` and the signal detail in `install_bridge` spell this name
// out again; all three must agree or messages find no handler.
constexpr const char* kHandlerName = "ostrel";

// `post` unwraps the reply: {"ok":true,"value":5} resolves with 5, and a false `ok` rejects with
// `error`. `listen` stores its listener before posting, so an emission during the round trip is
// not missed, and it yields the remove function even when the post fails. `emit` walks a copy of
// the listeners, so a handler may add or remove some while it runs.
constexpr std::string_view kScript = R"JS((() => {
  if (window.ostrelBridge || window !== window.top) return;
  const handler = window.webkit.messageHandlers.ostrel;
  const post = (message) =>
    handler.postMessage(JSON.stringify(message)).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const listeners = new Map();
  let next = 1;
  const bridge = {
    invoke: (command, args) => post({ kind: "invoke", command, args: args ?? {} }),
    listen: (event, handler) => {
      const id = next++;
      const listener = { event, handler, heard: false };
      listeners.set(id, listener);
      const remove = () => { listeners.delete(id); };
      // The last payload the shell kept, which may have gone out before this page listened; an
      // emission that reached the listener first is newer, so the kept one is dropped then.
      return post({ kind: "listen", event }).then((last) => {
        if (last !== null && last !== undefined && !listener.heard && listeners.has(id)) {
          listener.heard = true;
          try { handler(last); } catch (error) { console.error(error); }
        }
        return remove;
      }, () => remove);
    },
    openUrl: (url) => post({ kind: "open_url", url }),
    autostart: {
      isEnabled: () => post({ kind: "autostart", action: "is_enabled" }),
      enable: () => post({ kind: "autostart", action: "enable" }),
      disable: () => post({ kind: "autostart", action: "disable" }),
    },
    emit: (event, payload) => {
      for (const listener of [...listeners.values()]) {
        if (listener.event !== event) continue;
        listener.heard = true;
        try { listener.handler(payload); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, "ostrelBridge", { value: Object.freeze(bridge) });
})();
)JS";

}  // namespace

// The pending WebKit reply; answered on the main context whatever thread answers.
struct Reply::State {
  // A reference of its own, taken in `on_message` and given back by the destructor.
  WebKitScriptMessageReply* reply = nullptr;
  std::atomic<bool> answered{false};

  ~State() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
  }
};

namespace {

// One answer on its way to the main loop. The shared state keeps the WebKit reply alive even if
// the `Reply` copies are gone before the callback runs.
struct Answer {
  std::shared_ptr<Reply::State> state;
  std::string text;
};

// Takes back ownership of the `Answer` queued by `answer_text`. It must run once only, as the data
// is freed on return; G_SOURCE_REMOVE sees to that.
gboolean answer_on_main(gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  // One context for every reply value, kept for the program's life: a context per reply would build
  // and tear down a whole script engine each time.
  static JSCContext* const context = jsc_context_new();
  JSCValue* value = jsc_value_new_string(context, answer->text.c_str());
  webkit_script_message_reply_return_value(answer->state->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

// Of two racing answers, one reads false from the exchange and is queued; the other reads true and
// its text is dropped silently.
void answer_text(const std::shared_ptr<Reply::State>& state, std::string text) {
  if (state->answered.exchange(true)) return;  // exactly one answer per call
  auto* pending = new Answer{state, std::move(text)};
  // Queued even from the main thread: once the loop has ended, an invoke would run it on the caller's.
  g_idle_add_full(G_PRIORITY_DEFAULT, answer_on_main, pending, nullptr);
}

void answer(const std::shared_ptr<Reply::State>& state, const nlohmann::json& reply) {
  // Replaced: a value that is not valid UTF-8 cannot reach the page as text.
  answer_text(state, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The message's value is a copy made in this process, so the sender is judged by what the view
// shows: the page's own origin in the main frame (the user script runs in no other frame, and the
// policy admits no foreign frame).
bool from_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  // The closing slash ends the host name, so a longer host that merely begins with "localhost"
  // does not match.
  const std::string origin = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/";
  return std::string_view(uri).starts_with(origin);
}

// Both pointers are borrowed. The struct itself belongs to the signal connection, which deletes it
// on disconnect.
struct Installed {
  WebKitWebView* view;
  const BridgeHandlers* handlers;
};

// Each branch either answers or passes the duty on. The open_url and autostart handlers are called
// without a check, so they must be set; `command` and `last_event` may be empty.
void handle(const BridgeHandlers& handlers, const nlohmann::json& message, const Reply& reply) {
  const std::string kind = message.value("kind", "");
  if (kind == "invoke") {
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return reply.reject("command name missing");
    const std::string name = command->get<std::string>();
    nlohmann::json args = message.value("args", nlohmann::json::object());
    // The handler gets a copy of the reply and may answer later; returning true means it has taken
    // that over. An empty handler counts as an unknown name.
    if (!handlers.command || !handlers.command(name, std::move(args), reply)) {
      reply.reject("command " + name + " not found");
    }
    return;
  }
  if (kind == "listen") {
    const auto event = message.find("event");
    if (event == message.end() || !event->is_string()) return reply.reject("event name missing");
    const std::optional<std::string> last =
        handlers.last_event ? handlers.last_event(event->get<std::string>()) : std::nullopt;
    // The kept payload is already JSON text; `resolve` would send it as a quoted string. Null
    // tells the script that nothing was kept, so the new listener is not called.
    return last ? reply.resolve_json(*last) : reply.resolve(nullptr);
  }
  if (kind == "open_url") {
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return reply.reject("url missing");
    const Status opened = handlers.open_url(url->get<std::string>());
    return opened ? reply.resolve(nullptr) : reply.reject(opened.error().message());
  }
  if (kind == "autostart") {
    const std::string action = message.value("action", "");
    if (action == "is_enabled") {
      const Result<bool> enabled = handlers.autostart_enabled();
      return enabled ? reply.resolve(*enabled) : reply.reject(enabled.error().message());
    }
    // An unknown or absent action becomes a failed status, so it is rejected by the same line as a
    // handler's failure.
    const Status done = action == "enable"    ? handlers.autostart_enable()
                        : action == "disable" ? handlers.autostart_disable()
                                              : Status(make_error("unknown autostart action"));
    return done ? reply.resolve(nullptr) : reply.reject(done.error().message());
  }
  reply.reject("unknown message");
}

// TRUE tells WebKit that the reply is taken care of, so the paths that reject return it too.
gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* script_reply,
                    gpointer data) {
  const auto* installed = static_cast<const Installed*>(data);
  auto state = std::make_shared<Reply::State>();
  // The extra reference lets a task answer long after this signal handler has returned.
  state->reply = webkit_script_message_reply_ref(script_reply);
  const Reply reply(state);
  if (!from_own_page(installed->view)) {
    reply.reject("messages are accepted only from the node's own page");
    return TRUE;
  }
  // A value that is not a string leaves `text` null and the message a JSON null; text that does
  // not parse gives a discarded value instead of an exception. Neither is an object, so the one
  // check below rejects both.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  nlohmann::json message = text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  g_free(text);
  if (!message.is_object()) {
    reply.reject("malformed message");
    return TRUE;
  }
  handle(*installed->handlers, message, reply);
  return TRUE;
}

}  // namespace

void Reply::resolve(nlohmann::json value) const {
  answer(state_, nlohmann::json{{"ok", true}, {"value", std::move(value)}});
}

void Reply::reject(std::string error) const {
  answer(state_, nlohmann::json{{"ok", false}, {"error", std::move(error)}});
}

// The text is pasted in unchecked, so it must be one complete JSON value: "[1,2]" is sent as
// {"ok":true,"value":[1,2]}, while an empty text would make the page's parse fail.
void Reply::resolve_json(const std::string& json) const {
  answer_text(state_, "{\"ok\":true,\"value\":" + json + "}");
}

// The argument brings its own quotes and escapes; a bare word here would not parse in the page.
void Reply::reject_json(const std::string& json_string) const {
  answer_text(state_, "{\"ok\":false,\"error\":" + json_string + "}");
}

const std::string& bridge_script() {
  static const std::string script(kScript);
  return script;
}

// The script goes into the top frame at document start, so the bridge exists before the page's own
// scripts run. The allow list limits it to the page's own origin.
void install_bridge(WebKitWebView* view, const BridgeHandlers* handlers) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string own_pages = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  auto* installed = new Installed{view, handlers};  // lives as long as the view's manager
  g_signal_connect_data(manager, "script-message-with-reply-received::ostrel", G_CALLBACK(on_message), installed,
                        +[](gpointer data, GClosure*) { delete static_cast<Installed*>(data); },
                        static_cast<GConnectFlags>(0));
  // Registered after the signal is connected, so no message can arrive before there is a receiver.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

}  // namespace node_lib::shell
