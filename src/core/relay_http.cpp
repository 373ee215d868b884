// Relay HTTP address, authenticated requests and the activity list.
#include "core/relay_http.hpp"

#include <utility>

#include "core/config.hpp"
#include "core/node_files.hpp"
#include "support/executor.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace node_lib::relay_http {
namespace asio = boost::asio;
namespace {

// Unix seconds for an RFC 3339 text; text that does not parse gives 0.
std::int64_t unix_time_of(const std::string& text) {
  const std::optional<time::TimePoint> at = time::parse_rfc3339(text);
  return at ? time::unix_seconds(*at) : 0;
}

}  // namespace

// Swaps the scheme, replaces the path and drops query and fragment: given the path "/api/fleet", a
// wss address ending in "/ws?x=1" becomes an https one ending in "/api/fleet". An http or https
// scheme stays as it is.
Result<std::string> relay_http_url(std::string_view relay_url, std::string_view path) {
  const std::optional<std::string> scheme = url::scheme_of(relay_url);
  // Tested before parsing so that an unsupported scheme gets this text; an address with no scheme
  // goes on to the parser, whose own error is returned.
  if (scheme && !url::is_supported_scheme(*scheme)) return Error("Relay URL must use ws, wss, http, or https");
  Result<url::Url> parsed = url::parse(relay_url);
  if (!parsed) return std::move(parsed).error();
  if (parsed->scheme == "ws" && !parsed->set_scheme("http")) {
    return Error("Relay URL scheme could not be converted to HTTP");
  }
  if (parsed->scheme == "wss" && !parsed->set_scheme("https")) {
    return Error("Relay URL scheme could not be converted to HTTPS");
  }
  parsed->set_path(path);
  parsed->query.reset();
  parsed->fragment.reset();
  return parsed->href();
}

// Takes its parameters by value because the coroutine must own them across its waits. The sign-in
// is loaded before the relay URL is looked at, so when both are bad the caller gets the
// authentication error.
asio::awaitable<Result<platform::HttpResponse>> relay_request(RelayAccess access, std::string method,
                                                              std::string path) {
  const node_files::NodeFiles files(access.dirs);
  Result<std::filesystem::path> token_file = files.sign_in();
  if (!token_file) co_return std::move(token_file).error();
  // Noted before the token is loaded, so a sign-out during any later wait, the loading included,
  // shows up in the comparison after the send.
  const std::uint64_t sign_outs = deviceauth::sign_out_count(*token_file);
  Result<deviceauth::TokenSet> sign_in = co_await deviceauth::load_fresh(*token_file, std::move(access.account));
  if (!sign_in) co_return Error(deviceauth::user_auth_error(sign_in.error().message()));
  std::string relay_url;
  if (access.relay_url) {
    relay_url = *access.relay_url;
  } else {
    // Loading the settings blocks, so it goes through run_blocking, with its own copy of the
    // paths; a relay URL given in access skips it.
    auto reading = [files] { return config::load_preferences(files).relay_url; };
    relay_url = co_await async::run_blocking(std::move(reading));
  }
  Result<std::string> url = relay_http_url(relay_url, path);
  if (!url) co_return std::move(url).error();

  platform::HttpClientOptions options;
  options.timeout = kRequestTimeout;
  options.roots = std::move(access.roots);
  const platform::HttpClient client(std::move(options));
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(*url);
  request.bearer_token = std::move(sign_in->access_token);
  Result<platform::HttpResponse> response = co_await client.send(std::move(request));
  // A sign-out while the request was under way: what the old account's relay said is not shown.
  if (deviceauth::sign_out_count(*token_file) != sign_outs) {
    co_return Error(deviceauth::user_auth_error("auth_required: sign in with pellmark first"));
  }
  // An HTTP error status still comes back as a response, so the caller must test is_success()
  // itself.
  co_return response;
}

// Only model, completed_at and error may be missing; an entry without completed_at is later dated
// by created_at.
json::Outcome read_fleet_activity(json::Value v, FleetActivity& out) {
  json::ObjectReader r(v, "struct FleetActivity");
  r.required("id", out.id);
  r.required("kind", out.kind);
  r.required("status", out.status);
  r.optional("model", out.model);
  r.required("label", out.label);
  r.required("created_at", out.created_at);
  r.optional("completed_at", out.completed_at);
  r.optional("error", out.error);
  return r.finish();
}

json::Outcome read_fleet_snapshot(json::Value v, FleetSnapshot& out) {
  json::ObjectReader r(v, "struct FleetSnapshot");
  r.required("activity", out.activity, read_fleet_activity);
  return r.finish();
}

// The prefix marks where the item came from: id "42" becomes "relay:42".
NodeActivityItem to_activity_item(const FleetActivity& activity) {
  NodeActivityItem item;
  item.id = "relay:" + activity.id;
  item.title = activity.label;
  item.subtitle = activity.kind;
  item.status = activity.status;
  item.model = activity.model;
  item.error = activity.error;
  // A present but unparsable completion time gives 0; it does not fall back to the creation time.
  item.updated_at = unix_time_of(activity.completed_at ? *activity.completed_at : activity.created_at);
  return item;
}

// The keys written here differ from those the relay sends: updated_at goes out as "updatedAt", in
// Unix seconds.
std::string write_activity_items(const std::vector<NodeActivityItem>& items) {
  return json::write_array(items, [](json::ObjectWriter& o, const NodeActivityItem& item) {
    o.field("id", item.id);
    o.field("title", item.title);
    o.field("subtitle", item.subtitle);
    o.field("status", item.status);
    o.nullable("model", item.model);
    o.nullable("error", item.error);
    o.field("updatedAt", item.updated_at);
  });
}

// Errors from relay_request pass through unchanged; a bad status, an unreadable body and
// undecodable JSON each get a text of their own. One entry that fails to decode fails the whole
// list.
asio::awaitable<Result<std::vector<NodeActivityItem>>> list_relay_activity(RelayAccess access) {
  Result<platform::HttpResponse> response = co_await relay_request(std::move(access), "GET", "/api/fleet");
  if (!response) co_return std::move(response).error();
  if (!response->is_success()) {
    co_return Error("Relay activity request failed (" + response->status_text() + ")");
  }
  Result<std::string> body = co_await response->read_text();
  if (!body) co_return Error("Relay activity response was invalid: " + body.error().message());
  Result<FleetSnapshot> snapshot = json::decode<FleetSnapshot>(*body, read_fleet_snapshot, json::Positions::omit);
  // The decoder's own message is dropped for this fixed text, whereas a failed body read above
  // keeps its message.
  if (!snapshot) co_return Error("Relay activity response was invalid: error decoding response body");
  std::vector<NodeActivityItem> items;
  items.reserve(snapshot->activity.size());
  for (const FleetActivity& activity : snapshot->activity) items.push_back(to_activity_item(activity));
  co_return items;
}

}  // namespace node_lib::relay_http
