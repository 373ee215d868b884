// The relay HTTP address and the activity rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/relay_http.hpp"
#include "support/json_read.hpp"

namespace {

using namespace node_lib;
using relay_http::FleetActivity;
using relay_http::NodeActivityItem;

// Each row turns a relay address into an HTTP one: ws becomes http, wss becomes https, and the
// given path replaces the address's own path, query and fragment. User info and host carry over.
TEST(RelayHttpUrl, Table) {
  struct Case {
    const char* relay_url;
    const char* path;
    const char* want;  // URL, or the error text
    bool ok;
  };
  // A port is dropped only when it is the default of the resulting scheme. So ws with :443 keeps
  // it, since http defaults to 80, while wss with :443 and ws with :80 lose theirs. The scheme is
  // matched without regard to case, and an address with no scheme fails differently from one with
  // an unsupported scheme.
  const Case cases[] = {
      {"wss://relay.example/agent?x=1#frag", "/api/fleet", "https://relay.example/api/fleet", true},
      {"ws://relay.example:8080/agent", "/api/fleet", "http://relay.example:8080/api/fleet", true},
      {"https://relay.example/agent", "/api/fleet", "https://relay.example/api/fleet", true},
      {"http://127.0.0.1:9/x", "/api/fleet", "http://127.0.0.1:9/api/fleet", true},
      {"WSS://relay.example/agent", "/api/fleet", "https://relay.example/api/fleet", true},
      {"ws://relay.example:443/agent", "/api/fleet", "http://relay.example:443/api/fleet", true},
      {"wss://relay.example:443/agent", "/api/fleet", "https://relay.example/api/fleet", true},
      {"ws://relay.example:80/agent", "/api/fleet", "http://relay.example/api/fleet", true},
      {"wss://user:pw@relay.example:8443", "/api/fleet/nodes/d-1/refresh",
       "https://user:pw@relay.example:8443/api/fleet/nodes/d-1/refresh", true},
      {"ftp://relay.example/agent", "/api/fleet", "Relay URL must use ws, wss, http, or https", false},
      {"mailto:someone@relay.example", "/api/fleet", "Relay URL must use ws, wss, http, or https", false},
      {"/agent", "/api/fleet", "relative URL without a base", false},
      {"", "/api/fleet", "relative URL without a base", false},
      // A special scheme needs no slashes before its host.
      {"wss:relay", "/api/fleet", "https://relay/api/fleet", true},
      {"wss:relay.example.com/agent", "/api/fleet", "https://relay.example.com/api/fleet", true},
      {"wss://", "/api/fleet", "empty host", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = relay_http::relay_http_url(c.relay_url, c.path);
    if (c.ok) {
      // ASSERT leaves the test at the first bad row, which keeps the dereference below from
      // reading a result that holds an error.
      ASSERT_TRUE(got) << c.relay_url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.relay_url;
    } else {
      ASSERT_FALSE(got) << c.relay_url << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.relay_url;
    }
  }
}

// Only the two timestamps vary between rows; the other fields are fixed filler, and model and
// error stay unset.
FleetActivity activity(std::string created, std::optional<std::string> completed) {
  FleetActivity a;
  a.id = "a1";
  a.kind = "image";
  a.status = "done";
  a.label = "Portrait";
  a.created_at = std::move(created);
  a.completed_at = std::move(completed);
  return a;
}

// The time is in whole Unix seconds, taken from the completion when there is one and from the
// creation otherwise.
TEST(ActivityItem, UpdatedAt) {
  struct Case {
    const char* name;
    FleetActivity activity;
    std::int64_t updated_at;
  };
  // The fraction is cut, not rounded: 12:00:30.999 gives 1714564800 + 30. Offsets are applied, so
  // 13:00+01:00 is 12:00 UTC and gives 1714564800. A completion that is present but unreadable
  // gives 0 even though the creation time is valid.
  const Case cases[] = {
      {"created, UTC", activity("2024-05-01T12:00:00Z", std::nullopt), 1714564800},
      {"completed wins", activity("2024-05-01T12:00:00Z", "2024-05-01T12:00:30.999Z"), 1714564830},
      {"same instant with another offset", activity("2024-05-01T00:00:00Z", "2024-05-01T13:00:00+01:00"), 1714564800},
      {"unparsable completion does not fall back", activity("2024-05-01T12:00:00Z", "yesterday"), 0},
      {"unparsable creation", activity("soon", std::nullopt), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_http::to_activity_item(c.activity).updated_at, c.updated_at) << c.name;
  }
}

// Follows two activities from JSON text through decoding and mapping to the written rows. The
// first leaves out model, error and completed_at and carries an unknown key; the second has a null
// completed_at. Both must decode.
TEST(ActivityItem, MapsAndWrites) {
  Result<relay_http::FleetSnapshot> snapshot = json::decode<relay_http::FleetSnapshot>(
      R"({"activity":[{"id":"a1","kind":"image","status":"done","label":"Portrait \"1\"",
          "created_at":"2024-05-01T12:00:00Z","extra":[1,2]},
         {"id":"a2","kind":"chat","status":"failed","model":"m-7","label":"Chat","error":"boom",
          "created_at":"x","completed_at":null}],"nodes":{}})",
      relay_http::read_fleet_snapshot, json::Positions::omit);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  std::vector<NodeActivityItem> items;
  for (const auto& a : snapshot->activity) items.push_back(relay_http::to_activity_item(a));
  // The id gains a "relay:" prefix, the label becomes the title and the kind the subtitle. Absent
  // model and error are written as null rather than left out, the quotes in the first label are
  // escaped again, and the unreadable "x" becomes 0.
  EXPECT_EQ(relay_http::write_activity_items(items),
            R"([{"id":"relay:a1","title":"Portrait \"1\"","subtitle":"image","status":"done","model":null,)"
            R"("error":null,"updatedAt":1714564800},{"id":"relay:a2","title":"Chat","subtitle":"chat",)"
            R"("status":"failed","model":"m-7","error":"boom","updatedAt":0}])");
  EXPECT_EQ(relay_http::write_activity_items({}), "[]");
}

// The bodies cover a missing or null activity list, a missing created_at, a numeric id, a repeated
// key at the top level and inside an item, empty input, and an array where an object is required.
TEST(ActivityItem, InvalidSnapshots) {
  const char* bodies[] = {
      "{}",
      R"({"activity":null})",
      R"({"activity":[{"id":"a","kind":"k","status":"s","label":"l"}]})",
      R"({"activity":[{"id":1,"kind":"k","status":"s","label":"l","created_at":"t"}]})",
      R"({"activity":[],"activity":[]})",
      R"({"activity":[{"id":"a","id":"b","kind":"k","status":"s","label":"l","created_at":"t"}]})",
      "",
      "[]",
  };
  for (const char* body : bodies) {
    // EXPECT lets the loop go on, so one run reports every body that is wrongly accepted.
    EXPECT_FALSE(json::decode<relay_http::FleetSnapshot>(body, relay_http::read_fleet_snapshot,
                                                         json::Positions::omit))
        << body;
  }
}

}  // namespace
