// One relay URL, however it is written, leads the relay HTTP request and the WebSocket connection to
// the same host, port and Host header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_account_service.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/loopback_websocket_server.hpp"
#include "platform/net/websocket.hpp"
#include "core/relay_http.hpp"
#include "testing/async_result.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace node_lib;
using namespace std::chrono_literals;
using node_test::LoopbackHttpServer;
using node_test::RecordedRequest;
using node_test::ServerReply;

// The status the relay refused the WebSocket upgrade with, or the connect error.
boost::asio::awaitable<Result<unsigned>> upgrade_status(std::string url) {
  platform::WebSocketOptions options;
  options.handshake_timeout = 10s;
  platform::WebSocketConnectResult connected = co_await platform::connect_websocket(std::move(url), options);
  // Looked at before ok(), so that a refusal such as 403 comes back as a status and not as an
  // error text.
  if (connected.rejected_status) co_return *connected.rejected_status;
  if (!connected.ok()) co_return std::move(connected.error);
  // An accepted upgrade counts as a failure here, because the callers expect a refusal or a
  // connect error.
  co_return Error("the upgrade was accepted");
}

// Any HTTP status is a success here, even a refusal; an error means that no response was obtained,
// for instance because the relay URL could not be used.
boost::asio::awaitable<Result<unsigned>> relay_status(relay_http::RelayAccess access) {
  Result<platform::HttpResponse> response = co_await relay_http::relay_request(std::move(access), "GET", "/api/fleet");
  if (!response) co_return std::move(response).error();
  co_return response->status();
}

class RelayUrl : public node_test::TempDirTest {
 protected:
  // The relay request carries an Authorization header, so a saved sign-in must exist before the
  // first call.
  void SetUp() override { node_test::write_fresh_sign_in(dir_.path()); }

  // The URL is passed on exactly as written, which leaves its parsing to the code under test.
  relay_http::RelayAccess access(std::string relay_url) const {
    return relay_http::RelayAccess{platform::ConfigDir::at(dir_.path()), std::move(relay_url),
                                   deviceauth::account_service(), {}};
  }
};

TEST_F(RelayUrl, HttpRequestAndWebSocketReachTheSameHost) {
  LoopbackHttpServer relay;
  relay.on("/api/fleet", [](const RecordedRequest&) { return node_test::json_reply(200, R"({"activity":[]})"); });
  // The plain HTTP server answers the upgrade with a status, which the WebSocket client reports.
  relay.on("/agent", [](const RecordedRequest&) { return ServerReply::text(403, "not here"); });
  const std::string port = std::to_string(relay.port());
  // The normal form that both clients must put in their Host header, whichever spelling they were
  // given.
  const std::string host = "127.0.0.1:" + port;
  // Every spelling names 127.0.0.1 at the server's port.
  const std::vector<std::string> written = {
      "WS://0x7F.1:" + port + "/agent?x=1#frag",
      "ws:0177.0.0.1:" + port + "/agent?x=1",
      "ws:\\\\2130706433:" + port + "\\agent?x=1",
      "ws://user:pw@127.1:" + port + "/agent?x=1",
      "ws://%31%32%37.0.0.1:" + port + "/agent?x=1",
      "ws://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1:" + port + "/agent?x=1",  // full-width digits
      " ws://127.0.0.1:0" + port + "/agent?x=1\n",
  };
  // The spellings use the URL standard's IPv4 forms. 0x7F and 0177 are both 127, and in 0x7F.1 or
  // 127.1 the last part fills the remaining bytes, giving 127.0.0.1. 2130706433 is 127 * 16777216
  // + 1, the same address as one number. Percent escapes and full-width digits decode to 127,
  // backslashes count as slashes, and outer whitespace and the port's leading zero are dropped.
  for (const std::string& url : written) {
    Result<std::string> http_url = relay_http::relay_http_url(url, "/api/fleet");
    ASSERT_TRUE(http_url) << url << ": " << http_url.error().message();
    // The path and query of the relay URL are replaced, so /agent?x=1 must not show up in the HTTP
    // address.
    EXPECT_THAT(*http_url, testing::EndsWith(host + "/api/fleet")) << url;

    // The HTTP request runs to its end before the upgrade starts. The pairing of the recorded
    // requests further down depends on this order.
    Result<unsigned> http_status = node_test::run_result(relay_status(access(url)));
    ASSERT_TRUE(http_status) << url << ": " << http_status.error().message();
    EXPECT_EQ(*http_status, 200u) << url;

    Result<unsigned> ws_status = node_test::run_result(upgrade_status(url));
    ASSERT_TRUE(ws_status) << url << ": " << ws_status.error().message();
    EXPECT_EQ(*ws_status, 403u) << url;
  }

  const std::vector<RecordedRequest> seen = relay.requests();
  // Seven spellings with two requests apiece make 14. Checking the count first also keeps seen[i +
  // 1] within range.
  ASSERT_EQ(seen.size(), 2 * written.size());
  // Even entries are HTTP requests and the odd ones after them are upgrades: seen[4] and seen[5]
  // belong to written[2].
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    const RecordedRequest& http = seen[i];
    const RecordedRequest& ws = seen[i + 1];
    EXPECT_EQ(http.target, "/api/fleet") << written[i / 2];
    EXPECT_TRUE(http.header("Authorization")) << written[i / 2];
    // The query reaches the server, while the fragment of the first spelling is not sent.
    EXPECT_EQ(ws.target, "/agent?x=1") << written[i / 2];
    EXPECT_EQ(ws.header("Upgrade"), "websocket") << written[i / 2];
    EXPECT_EQ(http.header("Host"), host) << written[i / 2];
    EXPECT_EQ(ws.header("Host"), host) << written[i / 2];
  }
}

TEST_F(RelayUrl, BothRefuseAnUnusableRelayUrlBeforeConnecting) {
  // A listening server, so that a request sent to its port in spite of a bad URL would be
  // recorded.
  LoopbackHttpServer relay;
  const std::string port = std::to_string(relay.port());
  struct Case {
    std::string url;
    std::string error;  // the text of both the HTTP address and the WebSocket connect
  };
  // Each URL breaks one part: a letter after the port digits, a port one above the maximum of
  // 65535, an address part above 255, an IPv6 bracket left open, and user info with no host behind
  // it.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:" + port + "x/agent", "invalid port number"},
      {"ws://127.0.0.1:65536/agent", "invalid port number"},
      {"ws://127.0.0.256:" + port + "/agent", "invalid IPv4 address"},
      {"ws://[::1:" + port + "/agent", "invalid IPv6 address"},
      {"ws://user@:" + port + "/agent", "empty host"},
  };
  for (const Case& c : cases) {
    Result<std::string> http_url = relay_http::relay_http_url(c.url, "/api/fleet");
    ASSERT_FALSE(http_url) << c.url;
    EXPECT_EQ(http_url.error().message(), c.error) << c.url;
    Result<unsigned> http_status = node_test::run_result(relay_status(access(c.url)));
    ASSERT_FALSE(http_status) << c.url;
    EXPECT_EQ(http_status.error().message(), c.error) << c.url;
    Result<unsigned> ws_status = node_test::run_result(upgrade_status(c.url));
    ASSERT_FALSE(ws_status) << c.url;
    // The WebSocket client puts its own prefix before the shared text, so the first case reads
    // "invalid URL: invalid port number".
    EXPECT_EQ(ws_status.error().message(), "invalid URL: " + c.error) << c.url;
  }
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
