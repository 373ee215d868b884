// Authenticated requests to the relay's HTTP interface, and the recent-activity list the page shows.
//
// Every request signs in afresh through deviceauth::load_fresh (refreshing the saved sign-in when it is
// due), derives the HTTP address from the relay's WebSocket URL and sends the access token as a bearer
// token on a client of its own (20-second total time-out, the client's redirect policy: at most 10
// redirects, and Authorization is never carried to another origin or from https down to http).
#pragma once

#include "support/executor.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deviceauth/deviceauth.hpp"
#include "platform/files/config_dir.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/tls_roots.hpp"
#include "support/json_read.hpp"
#include "support/result.hpp"

namespace node_lib::relay_http {

inline constexpr std::chrono::seconds kRequestTimeout{20};

// What a relay request needs to know: where the sign-in and settings live, which relay to ask, and how
// to refresh. Build it in a named local before passing it to a coroutine.
struct RelayAccess {
  platform::ConfigDir dirs;  // the configuration directory ("auth.json", "node-config.json")
  // The relay WebSocket URL; none: the saved settings' relayUrl, read at each request (the URL a
  // running node was started with is not consulted).
  std::optional<std::string> relay_url;
  Result<deviceauth::AccountService> account = deviceauth::account_service();  // for a refresh
  platform::TlsRoots roots;  // roots the relay's certificate must chain to (the built-in list)
};

// The relay's HTTP URL for `path`, read by the one URL parser (support/url.hpp, whose texts are the
// parse errors): ws becomes http, wss becomes https (http and https stay), the path replaced, query and
// fragment removed, user information, host and an explicit non-default port kept.
Result<std::string> relay_http_url(std::string_view relay_url, std::string_view path);

// Sends `method` to the relay's `path` with the fresh access token and no body. Any status is a
// response; errors are sign-in texts (prefix stripped), URL texts or the HTTP client's text.
async::Awaitable<Result<platform::HttpResponse>> relay_request(RelayAccess access, std::string method,
                                                                     std::string path);

// One element of the relay's "activity" list.
struct FleetActivity {
  std::string id;
  std::string kind;
  std::string status;
  std::optional<std::string> model;
  std::string label;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;
};

// The relay's reply to GET "/api/fleet".
struct FleetSnapshot {
  std::vector<FleetActivity> activity;
};

json::Outcome read_fleet_activity(json::Value v, FleetActivity& out);
json::Outcome read_fleet_snapshot(json::Value v, FleetSnapshot& out);

// One row of the page's activity list.
struct NodeActivityItem {
  std::string id;        // "relay:" + the activity's id
  std::string title;     // label
  std::string subtitle;  // kind
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> error;
  std::int64_t updated_at = 0;  // Unix seconds of completed_at, else created_at; 0 when unparsable
  friend bool operator==(const NodeActivityItem&, const NodeActivityItem&) = default;
};

NodeActivityItem to_activity_item(const FleetActivity& activity);

// The list as the command returns it: a compact JSON array, "model" and "error" null when absent.
std::string write_activity_items(const std::vector<NodeActivityItem>& items);

// Body of the command list_relay_activity: the relay's recent activity, in the relay's order.
async::Awaitable<Result<std::vector<NodeActivityItem>>> list_relay_activity(RelayAccess access);

}  // namespace node_lib::relay_http
