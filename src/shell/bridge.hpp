// The page's way to the node: a user script at document start defines window.ostrelBridge (invoke,
// listen, openUrl, autostart; a listener receives each emission's payload), whose calls travel as
// script messages with replies. A new listener is also handed the event's last payload that the
// shell kept (`last_event`), unless an emission reached it first. Only messages while the view shows the page's own origin
// ("ostrel://localhost") are accepted. GTK main thread only, except `Reply`, which may be called from
// any thread, once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "support/result.hpp"

namespace node_lib::shell {

// The one answer to a page call: a value, or a rejection with a plain string.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(nlohmann::json value) const;
  void reject(std::string error) const;
  // The same with the answer already written as JSON text (a value; a JSON string for a rejection),
  // passed on unchanged so the records keep their key order.
  void resolve_json(const std::string& json) const;
  void reject_json(const std::string& json_string) const;

 private:
  std::shared_ptr<State> state_;
};

struct BridgeHandlers {
  // A node command; false when the name is not one (the bridge then rejects the call itself).
  std::function<bool(const std::string& name, nlohmann::json args, Reply reply)> command;
  std::function<Status(const std::string& url)> open_url;
  std::function<Result<bool>()> autostart_enabled;
  std::function<Status()> autostart_enable;
  std::function<Status()> autostart_disable;
  // The last payload of a node event as JSON text, for a listener that has just registered.
  std::function<std::optional<std::string>(const std::string& event)> last_event;
};

// Installs the user script and the message handler on `view`'s content manager. `handlers` must
// outlive the view.
void install_bridge(WebKitWebView* view, const BridgeHandlers* handlers);

// The user script's text (also served to tests).
const std::string& bridge_script();

}  // namespace node_lib::shell
