// The device authorization grant against a fake account service, with a virtual clock for the poll, and
// the redirect rule of every sign-in request (refresh included).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/deviceauth/deviceauth.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/test_ca.hpp"
#include "platform/net/http_client.hpp"
#include "testing/async_result.hpp"
#include "testing/temp_dir.hpp"
#include "testing/token_set_print.hpp"

namespace {

namespace asio = boost::asio;
using namespace node_lib;
using deviceauth::TokenSet;
using node_test::json_reply;
using node_test::ServerReply;

// Moves time on by each wait at once and records the waits.
class VirtualClock final : public deviceauth::PollClock {
 public:
  // Time starts at zero and moves only in wait, so the expiry a poll reaches depends on its own
  // waits and not on how fast the machine runs.
  std::chrono::steady_clock::time_point now() override { return now_; }
  // The wait is recorded and the time moved before the coroutine suspends, so both are in place
  // when the poll resumes. Posting to the executor gives other work there a turn, as a real timer
  // would, without spending real time.
  asio::awaitable<void> wait(std::chrono::seconds duration) override {
    waits.push_back(duration.count());
    now_ += duration;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  std::vector<std::int64_t> waits;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Pending is answered with status 200 in some cases and 400 in others, and the poll has to go on
// after both: the error member decides, not the status.
const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kSlowDown = R"({"error":"slow_down"})";
const std::string kToken = R"({"access_token":"acc","refresh_token":"ref","token_type":"Bearer","expires_in":3600})";

// One poll from start to end: the interval and lifetime in seconds handed to poll, the replies the
// token endpoint gives in order, and what must come of it.
struct PollCase {
  const char* name;
  std::uint64_t interval;
  std::uint64_t lifetime;
  std::vector<ServerReply> replies;
  // Expected waits in seconds, in order. Their number is also the expected number of token
  // requests, since each wait is followed by one request.
  std::vector<std::int64_t> waits;
  std::string error;  // empty: success
};

TEST(DevicePoll, Rules) {
  // Expiry is noticed after a request, not before it. With interval 3 and lifetime 10 the requests
  // go out at 3, 6, 9 and 12 seconds; the last lies past the lifetime and is still sent before the
  // poll gives up. That case lists one reply for four requests, so it counts on the last scripted
  // reply being repeated. Each slow_down adds 5 seconds for good: from 2 the waits become 7 and
  // then 12, and the pending reply after them leaves 12 in place.
  const std::vector<PollCase> cases = {
      {"interval 0 waits the 1 second floor", 0, 600, {json_reply(200, kPending), json_reply(200, kToken)}, {1, 1}, ""},
      {"lifetime 0, longer interval: one request", 5, 0, {json_reply(400, kPending)}, {5},
       "device code expired before it was approved"},
      {"lifetime 1 behaves alike", 3, 1, {json_reply(400, kPending)}, {3},
       "device code expired before it was approved"},
      {"expiry after several requests", 3, 10, {json_reply(400, kPending)}, {3, 3, 3, 3},
       "device code expired before it was approved"},
      {"two slow_down add ten seconds", 2, 600,
       {json_reply(400, kSlowDown), json_reply(400, kSlowDown), json_reply(400, kPending), json_reply(200, kToken)},
       {2, 7, 12, 12}, ""},
      {"400 pending continues", 1, 600, {json_reply(400, kPending), json_reply(200, kToken)}, {1, 1}, ""},
      {"invalid_grant without description ends in a blank", 1, 600,
       {json_reply(400, R"({"error":"invalid_grant"})")}, {1}, "device authorization failed: invalid_grant "},
      {"denial", 1, 600, {json_reply(400, R"({"error":"access_denied","error_description":"User refused"})")}, {1},
       "device authorization failed: access_denied User refused"},
      {"expired_token", 1, 600, {json_reply(400, R"({"error":"expired_token"})")}, {1},
       "device authorization failed: expired_token "},
      {"token together with an error is a success", 1, 600,
       {json_reply(400, R"({"access_token":"acc","error":"slow_down"})")}, {1}, ""},
      {"neither token nor error", 1, 600, {json_reply(502, "{}")}, {1},
       "token endpoint returned 502 Bad Gateway with neither a token nor an error"},
      {"unknown status", 1, 600, {json_reply(432, "{}")}, {1},
       "token endpoint returned 432 <unknown status code> with neither a token nor an error"},
      {"body not a token response", 1, 600, {ServerReply::text(503, "<html>busy</html>", "text/html")}, {1},
       "unexpected token response: error decoding response body"},
      {"wrong type", 1, 600, {json_reply(200, R"({"access_token":7})")}, {1},
       "unexpected token response: error decoding response body"},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and clock for each case, so that requests and waits counted below belong to
    // this case alone.
    node_test::FakeAccountService account;
    account.on_token(node_test::scripted(c.replies));
    VirtualClock clock;
    Result<deviceauth::AccountService> service = account.service();
    Result<TokenSet> got =
        node_test::run_result(deviceauth::poll("dc-1", c.interval, c.lifetime, std::move(service), &clock));
    EXPECT_EQ(clock.waits, c.waits);
    // Equal counts show that the poll neither asks before its first wait nor waits once more after
    // the reply that ends it.
    EXPECT_EQ(account.token_requests().size(), c.waits.size());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->access_token, "acc");
    } else {
      ASSERT_FALSE(got);
      // The whole text is compared, including the blank that stays at the end when the reply has
      // an error code but no description.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The device code has a leading blank and quotes, so the test fails if the code is trimmed or put
// into the JSON unescaped. The body is compared as text, which also fixes the order of its
// members.
TEST(DevicePoll, SendsTheDeviceCodeGrant) {
  node_test::FakeAccountService account;
  account.on_token(node_test::scripted({json_reply(200, kToken)}));
  VirtualClock clock;
  Result<deviceauth::AccountService> service = account.service();
  Result<TokenSet> got = node_test::run_result(deviceauth::poll(" dc \"1\"", 1, 600, std::move(service), &clock));
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = account.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body,
            R"({"client_id":"ostrel-node","device_code":" dc \"1\"","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The grant identifies the client in its body, so no Authorization header may go along.
  EXPECT_FALSE(requests[0].header("Authorization"));
}

// No clock is passed, so poll falls back to real time. Interval 0 is raised to the 1 second floor,
// which is the least time the call can take. There is no upper bound, so a slow machine cannot
// fail the test.
TEST(DevicePoll, RealClockWaitsBeforeTheRequest) {
  node_test::FakeAccountService account;
  account.on_token(node_test::scripted({json_reply(200, kToken)}));
  Result<deviceauth::AccountService> service = account.service();
  const auto started = std::chrono::steady_clock::now();
  Result<TokenSet> got = node_test::run_result(deviceauth::poll("dc", 0, 600, std::move(service)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// A request that gets no reply ends the poll at once, unlike a pending reply. The single recorded
// wait shows that no second attempt was prepared, although 600 seconds of lifetime were left.
TEST(DevicePoll, TransportFailureStopsPolling) {
  std::string base;
  {
    // The server lives only in this block. After it the address is still well formed, but the
    // server behind it is gone when the poll connects.
    node_test::FakeAccountService gone;
    base = gone.base_url();
  }
  VirtualClock clock;
  Result<deviceauth::AccountService> service = deviceauth::account_service_at(base);
  Result<TokenSet> got = node_test::run_result(deviceauth::poll("dc", 1, 600, std::move(service), &clock));
  ASSERT_FALSE(got);
  // The text comes from the failed connection and may differ between systems, so it only has to be
  // there.
  EXPECT_FALSE(got.error().message().empty());
  EXPECT_EQ(clock.waits.size(), 1u);
}

class DeviceAuthPollCommand : public node_test::TempDirTest {};

// The reply holds nothing but an access token. The new sign-in must replace the old one whole: an
// old refresh token kept beside the new access token would mix two sign-ins.
TEST_F(DeviceAuthPollCommand, SavesTheApprovedSignIn) {
  node_test::FakeAccountService account;
  account.on_token(node_test::scripted({json_reply(200, R"({"access_token":"acc"})")}));
  // An older sign-in is replaced.
  ASSERT_TRUE(deviceauth::save(dir_ / "cfg" / "auth.json", TokenSet{"old", "old-r", "Bearer", 1, 1}));
  VirtualClock clock;
  Result<deviceauth::AccountService> service = account.service();
  // Taken from the system clock because the saved time counts seconds since the epoch; the virtual
  // clock starts at zero and could not be compared with it.
  const auto before = std::chrono::system_clock::now();
  auto got = node_test::run_async(
      deviceauth::device_auth_poll(platform::ConfigDir::at(dir_ / "cfg"), "dc", 1, 600, std::move(service), &clock));
  // Two layers: the outer value tells whether the coroutine gave a result at all, the inner one
  // whether the command succeeded. The outer must be checked first, before it is dereferenced.
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  std::optional<TokenSet> saved = deviceauth::load(dir_ / "cfg" / "auth.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, "acc");
  EXPECT_FALSE(saved->refresh_token);
  EXPECT_FALSE(saved->token_type);
  EXPECT_FALSE(saved->expires_in);
  ASSERT_TRUE(saved->obtained_at_epoch_seconds);
  // Cut to whole seconds like the saved value. If the test began at 100.9 and the save fell in the
  // same second, 100 is compared with 100 and passes; the uncut time would fail.
  const auto then = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(static_cast<std::int64_t>(*saved->obtained_at_epoch_seconds), then);
  // A loaded token set shows an empty refresh token but not how the file spells it. The text has
  // to hold the member with an explicit null.
  const std::string text = node_test::read_text(dir_ / "cfg" / "auth.json");
  EXPECT_NE(text.find("\"refresh_token\": null"), std::string::npos) << text;
}

TEST_F(DeviceAuthPollCommand, FailuresLeaveTheSavedSignIn) {
  const TokenSet old{"old", "old-r", "Bearer", 1, 1};
  ASSERT_TRUE(deviceauth::save(dir_ / "auth.json", old));
  {
    node_test::FakeAccountService account;
    account.on_token(node_test::scripted({json_reply(400, R"({"error":"access_denied"})")}));
    VirtualClock clock;
    Result<deviceauth::AccountService> service = account.service();
    int resolved = 0;
    // Resolves to the directory that holds the old sign-in, so a write made by mistake would
    // change the very file compared below. The counter shows whether the command asked for the
    // directory.
    platform::ConfigDir dirs([&] {
      ++resolved;
      return Result<std::filesystem::path>(dir_.path());
    });
    auto got = node_test::run_async(deviceauth::device_auth_poll(dirs, "dc", 1, 600, std::move(service), &clock));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), "device authorization failed: access_denied ");
    EXPECT_EQ(deviceauth::load(dir_ / "auth.json"), old);
    EXPECT_EQ(resolved, 0);  // the directory is looked up only after an approval
  }
  {
    // Approved, but the configuration directory cannot be resolved: nothing is written.
    node_test::FakeAccountService account;
    account.on_token(node_test::scripted({json_reply(200, kToken)}));
    VirtualClock clock;
    Result<deviceauth::AccountService> service = account.service();
    platform::ConfigDir no_dir([] { return Result<std::filesystem::path>(Error("no configuration directory")); });
    auto got = node_test::run_async(deviceauth::device_auth_poll(no_dir, "dc", 1, 600, std::move(service), &clock));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), "no configuration directory");
    // The token endpoint was still asked once, so the failed lookup shows up after the approval
    // and does not stop the poll from starting.
    EXPECT_EQ(account.token_requests().size(), 1u);
  }
}

// One reply of the device authorization endpoint and what the command makes of it; ok selects
// whether result is compared with the output or with the error text.
struct StartCase {
  const char* name;
  ServerReply reply;
  std::string result;  // the command's JSON, or the error text
  bool ok;
};

TEST(DeviceAuthStart, Replies) {
  // Used with status 200 and with 400, so the status alone turns the same body from a success into
  // a failure. The unknown member x is left out of the command's output, but it stays in the error
  // text, which quotes the reply itself.
  const std::string full =
      R"({"device_code":"dc-secret","user_code":"WXYZ-1234","verification_uri":"https://a.example/device",)"
      R"("verification_uri_complete":"https://a.example/device?code=WXYZ-1234","interval":7,"expires_in":900,"x":1})";
  // Positions in the error texts refer to the reply as received, before redaction. The reply
  // without user_code is 42 characters long and the error names column 42, though the quoted text
  // is longer because "[redacted]" stands for "d". A missing interval becomes 5 and a missing
  // expires_in 600, but an interval of null is refused: the default is for an absent member only.
  const std::vector<StartCase> cases = {
      {"full reply", json_reply(200, full),
       R"({"device_code":"dc-secret","user_code":"WXYZ-1234","verification_uri":"https://a.example/device",)"
       R"("verification_uri_complete":"https://a.example/device?code=WXYZ-1234","interval":7,"expires_in":900})",
       true},
      {"defaults", json_reply(201, R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":null})"),
       R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":null,"interval":5,"expires_in":600})",
       true},
      {"400 whatever the body holds, tokens redacted", json_reply(400, full),
       R"(device_authorization failed (400 Bad Request): {"device_code":"[redacted]","user_code":"WXYZ-1234",)"
       R"("verification_uri":"https://a.example/device","verification_uri_complete":"https://a.example/device?code=WXYZ-1234",)"
       R"("interval":7,"expires_in":900,"x":1})",
       false},
      {"interval null",
       json_reply(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":null})"),
       R"(unexpected device_authorization response: invalid type: null, expected u64 at line 1 column 73: )"
       R"({"device_code":"[redacted]","user_code":"u","verification_uri":"v","interval":null})",
       false},
      {"missing user_code", json_reply(200, R"({"device_code":"d","verification_uri":"v"})"),
       R"(unexpected device_authorization response: missing field `user_code` at line 1 column 42: )"
       R"({"device_code":"[redacted]","verification_uri":"v"})",
       false},
      {"not an object", json_reply(200, R"("text")"),
       R"(unexpected device_authorization response: invalid type: string "text", expected struct DeviceCodeResponse at line 1 column 6: "text")",
       false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::FakeAccountService account;
    account.on_device_authorization(node_test::scripted({c.reply}));
    Result<deviceauth::AccountService> service = account.service();
    Result<std::string> got = node_test::run_result(deviceauth::device_auth_start(std::move(service)));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.result);
    }
    const auto requests = account.device_requests();
    // Checked for failures too: a refused or unreadable reply must not lead to a second request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"client_id":"ostrel-node","scope":"openid profile email offline_access"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Authorization"));
  }
}

// Redaction has to work on replies that the JSON decoder cannot use and on names that are not
// spelled plainly. The user code stays readable in both cases, as it is not a secret member.
TEST(DeviceAuthStart, NoDeviceCodeReachesTheErrorTextWhateverTheReplysEncoding) {
  struct Case {
    const char* name;
    ServerReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"escaped name", json_reply(400, R"({"devic\u0065_code":"leaked-code","user_code":"WXYZ"})"),
       R"(device_authorization failed (400 Bad Request): {"devic\u0065_code":"[redacted]","user_code":"WXYZ"})"},
      {"form encoded", ServerReply::text(200, "device_code=leaked-code&user_code=WXYZ", "application/x-www-form-urlencoded"),
       "unexpected device_authorization response: expected value at line 1 column 1: "
       "device_code=[redacted]&user_code=WXYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::FakeAccountService account;
    account.on_device_authorization(node_test::scripted({c.reply}));
    Result<deviceauth::AccountService> service = account.service();
    Result<std::string> got = node_test::run_result(deviceauth::device_auth_start(std::move(service)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(DevicePoll, NoTokenOrDeviceCodeReachesTheErrorText) {
  node_test::FakeAccountService account;
  account.on_token(node_test::scripted({json_reply(
      400, R"({"error":"expired_token","error_description":"code dc-sent-42 gone, token leaked-access","access\u005Ftoken":null,"id_token":"leaked-access"})")}));
  Result<deviceauth::AccountService> service = account.service();
  VirtualClock clock;
  Result<TokenSet> got = node_test::run_result(deviceauth::poll("dc-sent-42", 1, 600, std::move(service), &clock));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "device authorization failed: expired_token code [redacted] gone, token [redacted]");
}

// The start takes the service as a Result, so a refused setting travels into it and comes out as
// the command's error, word for word. No server is set up, as the plain http address of a host
// that is not loopback is turned down first.
TEST(DeviceAuthStart, RefusedSettingSendsNothing) {
  Result<deviceauth::AccountService> service = deviceauth::account_service_at("http://accounts.example");
  Result<std::string> got = node_test::run_result(deviceauth::device_auth_start(std::move(service)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "OSTREL_ACCOUNT_URL must be an https URL (http only for a loopback host) without query or fragment");
}

// An https account service that answers with a redirect to a plain http host: no sign-in request
// follows it (the device code, the refresh token and even a bodiless GET stay where they were sent),
// and the error names the redirect's status.
TEST(SignInRequests, FollowNoRedirect) {
  // The three kinds of sign-in request. A poll and a refresh share the token path but word their
  // errors differently, so each needs its own expected text.
  enum class Request { device_code, token_poll, refresh };
  struct Case {
    Request request;
    unsigned status;
    std::string error;
  };
  const std::string moved = "moved";
  std::vector<Case> cases;
  // Five statuses times three requests give 15 cases. The expected texts differ in what they
  // quote: the start and the refresh repeat the reply's body, the poll names just the status.
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    const std::string text = platform::http_status_text(status);
    cases.push_back({Request::device_code, status, "device_authorization failed (" + text + "): " + moved});
    cases.push_back({Request::token_poll, status, "unexpected token response: redirects are not followed (" + text + ")"});
    cases.push_back({Request::refresh, status,
                     "unexpected refresh response (" + text + "): redirects are not followed: " + moved});
  }
  // The https server uses this authority's certificate, and each client below is given its root;
  // without that the TLS handshake would fail and no redirect would be seen.
  const node_test::TestCa ca = node_test::make_test_ca();
  node_test::LoopbackHttpServer service(node_test::ServerOptions{ca.server});
  node_test::LoopbackHttpServer plain;
  // What the plain host would answer, so that a followed redirect would succeed.
  const std::string started = R"({"device_code":"d","user_code":"u","verification_uri":"v"})";
  // The case number in the path keeps the cases apart on the two shared servers. Case 4 is the
  // poll answered with 302, and its path is /c4/oauth/token on both.
  auto path_of = [](std::size_t i, Request r) {
    return "/c" + std::to_string(i) + (r == Request::device_code ? "/oauth/device_authorization" : "/oauth/token");
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = path_of(i, cases[i].request);
    // The redirect leads to the same path on the plain host, where the next lines place a valid
    // reply for this kind of request.
    ServerReply redirect = ServerReply::redirect(cases[i].status, plain.url(path));
    redirect.body = moved;
    service.on(path, node_test::scripted({redirect}));
    plain.on(path, node_test::scripted({json_reply(200, cases[i].request == Request::device_code ? started : kToken)}));
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(path_of(i, c.request) + " answered " + std::to_string(c.status));
    // The base address ends in the case's prefix, and the client adds the endpoint to it. The
    // result must match path_of, or the request would miss its scripted redirect.
    Result<deviceauth::AccountService> account =
        deviceauth::account_service_at(service.url("/c" + std::to_string(i)));
    ASSERT_TRUE(account) << account.error().message();
    account->roots = platform::TlsRoots::from_pem(ca.root_pem);
    // The three calls return different Result types, so only the error is carried out of the
    // branches. It stays empty when a call succeeds.
    std::optional<Error> failed;
    if (c.request == Request::device_code) {
      Result<deviceauth::DeviceAuthStart> got = node_test::run_result(deviceauth::start(std::move(account)));
      if (!got) failed = got.error();
    } else if (c.request == Request::token_poll) {
      VirtualClock clock;
      Result<TokenSet> got = node_test::run_result(deviceauth::poll("dc-secret", 1, 600, std::move(account), &clock));
      if (!got) failed = got.error();
    } else {
      const TokenSet saved{"access-1", "refresh-secret", "Bearer", 60, 1};
      Result<TokenSet> got = node_test::run_result(deviceauth::refresh(saved, std::move(account)));
      if (!got) failed = got.error();
    }
    // A call that succeeded is compared as "a success", which matches no expected text, so a
    // followed redirect fails here with a readable message.
    EXPECT_EQ(failed ? failed->message() : "a success", c.error);
    std::size_t sent = 0;
    // The server's list grows over the whole loop, so requests are counted by this case's path.
    // Exactly one means the client did not try again after the redirect.
    for (const auto& r : service.requests()) sent += r.path == path_of(i, c.request) ? 1 : 0;
    EXPECT_EQ(sent, 1u);
  }
  // Looked at after the last case, so it covers them all. A request that arrived here is reported
  // with its body, which shows what would have left the https host.
  for (const auto& r : plain.requests()) ADD_FAILURE() << r.method << " " << r.path << " reached the plain http host: " << r.body;
}

}  // namespace
