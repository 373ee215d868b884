/*
 * Connects page script to native handlers through WebKit's script messages with replies. A call in
 * the page becomes a JSON string tagged with a kind; on_message checks the sender and parses the
 * text, handle picks the handler by that kind, and a Reply carries the answer back as JSON text,
 * which the script turns into a resolved or rejected promise. Copies of a Reply share one state,
 * so a handler may keep one and answer after the dispatch has returned.
 */
#include "window/bridge.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "shell/app_config.hpp"

namespace node_lib::window {

using shell::kPageHost;
using shell::kPageScheme;
namespace messages = window_messages;

namespace {

// The same name stands in the script's messageHandlers.ostrel and in the signal detail ::ostrel;
// changing it here alone would leave the page's calls without a receiver.
constexpr const char* kHandlerName = "ostrel";

// post unwraps the reply: {"ok":true,"value":5} resolves to 5, while one without a true ok throws
// its error to the caller. A failed listen request still yields remove, because the listener is in
// the map before the request goes out. emit walks a copy of the listeners, so a handler may add or
// remove some during the walk. The finished object is frozen and its window property cannot be
// reassigned.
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
    drawn: () => post({ kind: "drawn" }),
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

// The pending WebKit reply.
struct Reply::State {
  WebKitScriptMessageReply* reply = nullptr;
  bool answered = false;

  // Runs when the last Reply copy is gone and gives back the reference on_message took.
  ~State() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
  }
};

namespace {

// A refusal also travels as an ordinary return value; the page script turns it into a rejection
// when it finds ok false.
void answer_text(Reply::State& state, const std::string& text) {
  if (std::exchange(state.answered, true)) return;  // exactly one answer per call
  // One context for every reply value, kept for the program's life: a context per reply would build
  // and tear down a whole script engine each time.
  static JSCContext* const context = jsc_context_new();
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(state.reply, value);
  g_object_unref(value);
}

// The message's value is a copy made in this process, so the sender is judged by what the view
// shows: the page's own origin in the main frame (the user script runs in no other frame, and the
// policy admits no foreign frame).
bool from_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  // The closing slash ends the host, so a longer host that merely begins with kPageHost does not
  // match.
  const std::string origin = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/";
  return std::string_view(uri).starts_with(origin);
}

struct Installed {
  WebKitWebView* view;
  const BridgeHandlers* handlers;
};

void handle(const BridgeHandlers& handlers, const nlohmann::json& message, const Reply& reply) {
  const std::string kind = message.value("kind", "");
  if (kind == "invoke") {
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return reply.reject("command name missing");
    // Missing args become an empty object, so the handler sees the same as for a call with {}.
    handlers.command(command->get<std::string>(), message.value("args", nlohmann::json::object()), reply);
    return;
  }
  if (kind == "listen") {
    const auto event = message.find("event");
    if (event == message.end() || !event->is_string()) return reply.reject("event name missing");
    return handlers.listen(event->get<std::string>(), reply);
  }
  if (kind == "open_url") {
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return reply.reject("url missing");
    const Status opened = handlers.open_url(url->get<std::string>());
    return opened ? reply.resolve(nullptr) : reply.reject(opened.error().message());
  }
  if (kind == "drawn") {
    // The one handler that may be left empty; the others are called unchecked, and calling an
    // empty std::function throws.
    if (handlers.drawn) handlers.drawn();
    return reply.resolve(nullptr);
  }
  if (kind == "autostart") {
    const auto action = message.find("action");
    // A missing action and one that is not a string both become nullopt and so share the rejection
    // below.
    const std::optional<messages::AutostartAction> known =
        action != message.end() && action->is_string() ? messages::autostart_action(action->get<std::string>())
                                                       : std::nullopt;
    if (!known) return reply.reject("unknown autostart action");
    return handlers.autostart(*known, reply);
  }
  reply.reject("unknown message");
}

gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* script_reply,
                    gpointer data) {
  const auto* installed = static_cast<const Installed*>(data);
  auto state = std::make_shared<Reply::State>();
  // This reference keeps the reply valid after the callback returns, for handlers that answer
  // later.
  state->reply = webkit_script_message_reply_ref(script_reply);
  const Reply reply(state);
  if (!from_own_page(installed->view)) {
    reply.reject("messages are accepted only from the node's own page");
    return TRUE;
  }
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // The false makes a syntax error yield a discarded value instead of an exception. That value,
  // the null of a non-string message and valid JSON such as [1] all fail the is_object test below.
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

void Reply::resolve(const nlohmann::json& value) const { answer_text(*state_, messages::resolved(value)); }

void Reply::reject(std::string_view error) const { answer_text(*state_, messages::rejected(error)); }

// Nothing is wrapped here: the text must already be the complete envelope that resolve and reject
// build from their argument.
void Reply::answer(const std::string& text) const { answer_text(*state_, text); }

const std::string& bridge_script() {
  static const std::string script(kScript);
  return script;
}

void install_bridge(WebKitWebView* view, const BridgeHandlers* handlers) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string own_pages = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  // Injection at document start puts the bridge in place before the page's own scripts run, and
  // `allow` keeps it to the page's own origin.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  auto* installed = new Installed{view, handlers};  // lives as long as the view's manager
  // The closure owns `installed`: its destroy callback frees it once the handler is disconnected
  // or the manager is finalized.
  g_signal_connect_data(manager, "script-message-with-reply-received::ostrel", G_CALLBACK(on_message), installed,
                        +[](gpointer data, GClosure*) { delete static_cast<Installed*>(data); },
                        static_cast<GConnectFlags>(0));
  // Registered only after the signal is connected, so no message can arrive before there is a
  // receiver.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

}  // namespace node_lib::window
