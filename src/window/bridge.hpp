// The page's way to the node: a user script at document start defines window.ostrelBridge (invoke,
// listen, openUrl, autostart, drawn; a listener receives each emission's payload), whose calls travel
// as script messages with replies. A new listener is also handed the event's last payload that the
// node kept, unless an emission reached it first. Only messages while the view shows the page's own
// origin ("ostrel://localhost") are accepted; the node's commands, listening and launch at login go
// on to the node over the window link, the URL opener runs here, and "drawn" (the page has drawn from
// the node's first answers) goes to the window, which is mapped then. GTK main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/window_messages.hpp"
#include "support/result.hpp"

namespace node_lib::window {

// The one answer to a page call.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(const nlohmann::json& value) const;
  void reject(std::string_view error) const;
  // The whole answer as its JSON text ({"ok":…}), as the node wrote it.
  void answer(const std::string& text) const;

 private:
  std::shared_ptr<State> state_;
};

struct BridgeHandlers {
  std::function<void(const std::string& command, nlohmann::json args, Reply reply)> command;
  std::function<void(const std::string& event, Reply reply)> listen;
  std::function<void(window_messages::AutostartAction action, Reply reply)> autostart;
  std::function<Status(const std::string& url)> open_url;
  std::function<void()> drawn;
};

// Installs the user script and the message handler on `view`'s content manager. `handlers` must
// outlive the view.
void install_bridge(WebKitWebView* view, const BridgeHandlers* handlers);

// The user script's text (also served to tests).
const std::string& bridge_script();

}  // namespace node_lib::window
