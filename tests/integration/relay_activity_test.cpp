// relay_request and list_relay_activity against a fake relay HTTP server.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/deviceauth/deviceauth.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/loopback_http_server.hpp"
#include "core/relay_http.hpp"
#include "testing/async_result.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace node_lib;
using node_test::json_reply;
using node_test::LoopbackHttpServer;
using node_test::ServerReply;
using relay_http::NodeActivityItem;

// The two times use different offsets on purpose: 13:00:10+01:00 is 12:00:10 UTC, ten seconds
// after created_at. A parser that ignored the offset would be an hour out.
const std::string kActivity =
    R"({"activity":[{"id":"j-1","kind":"image","status":"completed","model":"flux","label":"Cat",)"
    R"("created_at":"2024-05-01T12:00:00Z","completed_at":"2024-05-01T13:00:10+01:00"}]})";

// Whole seconds since the Unix epoch, used to stamp a saved token as obtained just now.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The response's status, read while its connection's io_context still runs.
boost::asio::awaitable<Result<unsigned>> status_of(relay_http::RelayAccess a, std::string method, std::string path) {
  // The parameters are taken by value, so they live in the coroutine's frame across the suspension
  // and can be moved onward.
  Result<platform::HttpResponse> response =
      co_await relay_http::relay_request(std::move(a), std::move(method), std::move(path));
  // A transport or sign-in error passes through unchanged. Only a request that got a response
  // yields a status, whatever that status is.
  if (!response) co_return std::move(response).error();
  co_return response->status();
}

// Uses the temporary directory itself as the configuration directory, so auth.json and
// node-config.json sit side by side in it. Each test starts signed in with tok-1.
class RelayActivity : public node_test::TempDirTest {
 protected:
  void SetUp() override {
    // A lifetime of 3600 seconds counted from now keeps tok-1 fresh for the whole test, so it is
    // sent without asking the account service. The test about stale tokens overwrites this file.
    ASSERT_TRUE(deviceauth::save(dir_ / "auth.json", deviceauth::TokenSet{"tok-1", "ref-1", "Bearer", 3600, now_seconds()}));
  }

  // Passes the relay address directly, so no settings file is needed.
  relay_http::RelayAccess access(std::string relay_url) const {
    return relay_http::RelayAccess{platform::ConfigDir::at(dir_.path()), std::move(relay_url), account_.service(), {}};
  }

  // Access through a hand-written settings file holding `relay_url`.
  relay_http::RelayAccess saved(const std::string& relay_url) const {
    // The address is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    node_test::write_text(dir_ / "node-config.json", R"({"schema":"ostrel.node.config.v1","relayUrl":")" + relay_url + "\"}");
    // With no address given here, the one in the settings file just written is used.
    return relay_http::RelayAccess{platform::ConfigDir::at(dir_.path()), std::nullopt, account_.service(), {}};
  }

  // Drives the coroutine to its end and hands back its result, so the tests can stay ordinary
  // functions.
  Result<std::vector<NodeActivityItem>> list(relay_http::RelayAccess a) {
    return node_test::run_result(relay_http::list_relay_activity(std::move(a)));
  }

  node_test::FakeAccountService account_;
};

TEST_F(RelayActivity, SendsTheBearerTokenToTheDerivedAddress) {
  LoopbackHttpServer relay;
  relay.on("/api/fleet", node_test::scripted({json_reply(200, kActivity)}));
  // The saved address has a ws scheme, the path /agent, a query and a fragment. The request must
  // arrive as plain HTTP at /api/fleet with the query and fragment gone.
  Result<std::vector<NodeActivityItem>> items = list(saved(
      "ws://127.0.0.1:" + std::to_string(relay.port()) + "/agent?token=x#frag"));
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  // The id gains the prefix relay:, and the label becomes the second field. The time is
  // completed_at in epoch seconds: 12:00:00 UTC that day is 1714564800, plus ten gives 1714564810.
  EXPECT_EQ((*items)[0], (NodeActivityItem{"relay:j-1", "Cat", "image", "completed", "flux", std::nullopt, 1714564810}));

  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/fleet");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].body_size, 0u);
  // A fresh token must not cause a refresh.
  EXPECT_TRUE(account_.token_requests().empty());
}

TEST_F(RelayActivity, HttpsRelayOverTls) {
  const node_test::TestCa ca = node_test::make_test_ca();
  node_test::ServerOptions options;
  options.tls = ca.server;
  LoopbackHttpServer relay(options);
  relay.on("/api/fleet", node_test::scripted({json_reply(200, R"({"activity":[]})")}));
  // Both schemes have to end up as TLS requests to the same server. The one scripted reply serves
  // both passes.
  for (std::string scheme : {"https", "wss"}) {
    relay_http::RelayAccess a = saved(scheme + "://127.0.0.1:" + std::to_string(relay.port()) + "/agent?q=1#f");
    // The server's certificate comes from a CA made for this test, so its root has to be supplied
    // for the handshake to succeed.
    a.roots = platform::TlsRoots::from_pem(ca.root_pem);
    Result<std::vector<NodeActivityItem>> items = list(std::move(a));
    ASSERT_TRUE(items) << scheme << ": " << items.error().message();
    EXPECT_TRUE(items->empty());
  }
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/fleet");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  }
}

// The status is judged before the body: the 503 and 432 replies carry a valid activity list and
// still fail. A 2xx reply must then hold a JSON object with an activity member, which an empty
// body, an empty object and HTML do not.
TEST_F(RelayActivity, FailureTexts) {
  struct Case {
    const char* name;
    ServerReply reply;
    std::string error;  // empty: an empty list
  };
  ServerReply short_body = json_reply(200, R"({"activity":[]})");
  // The body is only 15 bytes long, so the client is still waiting for 85 more when the connection
  // closes.
  short_body.declared_size = 100;  // the connection ends before the body does
  const Case cases[] = {
      {"empty list", json_reply(200, R"({"activity":[]})"), ""},
      {"503", json_reply(503, kActivity), "Relay activity request failed (503 Service Unavailable)"},
      {"unknown status", json_reply(432, kActivity), "Relay activity request failed (432 <unknown status code>)"},
      {"404", ServerReply::text(404, "not here"), "Relay activity request failed (404 Not Found)"},
      {"204 with an empty body", ServerReply::text(204, ""), "Relay activity response was invalid: error decoding response body"},
      {"empty object", json_reply(200, "{}"), "Relay activity response was invalid: error decoding response body"},
      {"HTML", ServerReply::text(200, "<html></html>", "text/html"),
       "Relay activity response was invalid: error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps one case's script and requests out of the next.
    LoopbackHttpServer relay;
    relay.on("/api/fleet", node_test::scripted({c.reply}));
    Result<std::vector<NodeActivityItem>> items = list(access(relay.url("/agent")));
    if (c.error.empty()) {
      ASSERT_TRUE(items) << items.error().message();
      EXPECT_TRUE(items->empty());
    } else {
      ASSERT_FALSE(items);
      EXPECT_EQ(items.error().message(), c.error);
    }
  }
  // A body cut short: the client's own text after the prefix.
  LoopbackHttpServer relay;
  relay.on("/api/fleet", node_test::scripted({short_body}));
  Result<std::vector<NodeActivityItem>> items = list(access(relay.url("/agent")));
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().message().starts_with("Relay activity response was invalid: ")) << items.error().message();
  // A broken transfer must stay distinguishable from a complete body that does not decode, so the
  // generic decoding text is not accepted here.
  EXPECT_NE(items.error().message(), "Relay activity response was invalid: error decoding response body");
}

// Fixes the order of the checks: with a bad scheme and no sign-in together, the sign-in error
// wins. None of the three failures may reach the relay.
TEST_F(RelayActivity, RefusedSchemeSendsNothingButSignInComesFirst) {
  LoopbackHttpServer relay;
  relay.on("/api/fleet", node_test::scripted({json_reply(200, kActivity)}));
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(relay.port()) + "/agent";
  Result<std::vector<NodeActivityItem>> items = list(saved(ftp));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "Relay URL must use ws, wss, http, or https");

  std::filesystem::remove(dir_ / "auth.json");
  // Same address as before. Only the missing auth.json changes which error is reported.
  items = list(saved(ftp));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "sign in with pellmark first");
  EXPECT_TRUE(relay.requests().empty());

  // This configuration directory fails when it is looked up, and its error must come back
  // unchanged even though the relay address is usable.
  items = list(relay_http::RelayAccess{platform::ConfigDir([] { return Result<std::filesystem::path>(Error("no configuration directory")); }),
                                       relay.url("/agent"), account_.service(), {}});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "no configuration directory");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayActivity, StaleSignInIsRefreshedFirst) {
  // Obtained at second 1 with a lifetime of 60, so this token expired long ago and must be
  // refreshed before the relay is called.
  ASSERT_TRUE(deviceauth::save(dir_ / "auth.json", deviceauth::TokenSet{"tok-old", "ref-1", "Bearer", 60, 1}));
  // The reply holds nothing but a new access token, which has to be enough for the refresh to
  // succeed.
  account_.on_token(node_test::scripted({json_reply(200, R"({"access_token":"tok-new"})")}));
  LoopbackHttpServer relay;
  relay.on("/api/fleet", node_test::scripted({json_reply(200, R"({"activity":[]})")}));
  Result<std::vector<NodeActivityItem>> items = list(access(relay.url("/agent")));
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].header("Authorization"), "Bearer tok-new");
  // The new token is also written back to disk, so later calls start from it.
  EXPECT_EQ(deviceauth::load(dir_ / "auth.json")->access_token, "tok-new");

  // A refused refresh surfaces without its machine prefix.
  node_test::FakeAccountService refusing;
  refusing.on_token(node_test::scripted({json_reply(400, R"({"error":"invalid_grant"})")}));
  // The first half of the test saved tok-new over the stale token, so the stale one is written
  // again to force another refresh.
  ASSERT_TRUE(deviceauth::save(dir_ / "auth.json", deviceauth::TokenSet{"tok-old", "ref-1", "Bearer", 60, 1}));
  items = list(relay_http::RelayAccess{platform::ConfigDir::at(dir_.path()), relay.url("/agent"), refusing.service(), {}});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "saved session expired; sign in with pellmark again");
  // Still the one request from the first half: a refused refresh ends the call before the relay is
  // contacted.
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(RelayActivity, RedirectsKeepTheTokenOnlyWithinTheOrigin) {
  LoopbackHttpServer other;
  other.on("/api/fleet", node_test::scripted({json_reply(200, kActivity)}));
  LoopbackHttpServer relay;
  // The chain has two hops: a relative redirect that stays on this server, then an absolute one to
  // a server on another port. The first must keep the token and the second must drop it.
  relay.on("/api/fleet", node_test::scripted({ServerReply::redirect(307, "/moved")}));
  relay.on("/moved", node_test::scripted({ServerReply::redirect(302, other.url("/api/fleet"))}));

  Result<std::vector<NodeActivityItem>> items = list(access(relay.url("/agent")));
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(items->size(), 1u);

  const auto first = relay.requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(first[1].path, "/moved");
  EXPECT_EQ(first[1].header("Authorization"), "Bearer tok-1");  // same origin
  const auto second = other.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].header("Authorization"));  // another port is another origin
}

// Relay requests follow redirects, but the bearer token never leaves its origin: a TLS relay that
// sends the request on to plain http gets there without it.
TEST_F(RelayActivity, ARedirectToPlainHttpCarriesNoToken) {
  const node_test::TestCa ca = node_test::make_test_ca();
  LoopbackHttpServer plain;
  plain.on("/api/fleet", node_test::scripted({json_reply(200, kActivity)}));
  LoopbackHttpServer relay(node_test::ServerOptions{ca.server});
  relay.on("/api/fleet", node_test::scripted({ServerReply::redirect(307, plain.url("/api/fleet"))}));
  relay_http::RelayAccess a = access(relay.url("/agent"));
  // The TLS hop needs the test CA's root. Without it the request would fail before any redirect
  // could be followed.
  a.roots = platform::TlsRoots::from_pem(ca.root_pem);
  Result<std::vector<NodeActivityItem>> items = list(std::move(a));
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(relay.requests().size(), 1u);
  // Shows that the token was sent to the relay itself, so its absence on the plain server is due
  // to the redirect.
  EXPECT_EQ(relay.requests()[0].header("Authorization"), "Bearer tok-1");
  const auto landed = plain.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].header("Authorization"));
}

TEST_F(RelayActivity, RelayRequestReturnsAnyStatus) {
  LoopbackHttpServer relay;
  // Unlike the activity list, relay_request does not turn a refusal into an error. Callers get the
  // 409 and decide for themselves what it means.
  relay.on("/api/fleet/nodes/dev-1/refresh", node_test::scripted({ServerReply::text(409, "busy")}));
  Result<unsigned> got = node_test::run_result(status_of(access(relay.url("/agent")), "POST",
                                                        "/api/fleet/nodes/dev-1/refresh"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 409u);
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].method, "POST");
  EXPECT_EQ(relay.requests()[0].header("Authorization"), "Bearer tok-1");
}

}  // namespace
