// load_fresh and the refresh-token grant against a fake account service.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/deviceauth/deviceauth.hpp"
#include "fakes/fake_account_service.hpp"
#include "support/task.hpp"
#include "testing/async_result.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/token_set_print.hpp"

namespace {

using namespace node_lib;
using deviceauth::TokenSet;
using node_test::json_reply;
using node_test::read_text;
using node_test::ServerReply;

// Whole seconds since the system clock's epoch, the same unit as obtained_at_epoch_seconds, so
// tests can subtract from it to age a token set.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Expired an hour ago by its saved lifetime.
TokenSet stale_set(std::optional<std::string> refresh = "refresh-1") {
  // A 60-second lifetime that began 3600 seconds ago ran out 3540 seconds ago, far enough back
  // that a slow test run cannot make the set look fresh.
  return TokenSet{"access-1", std::move(refresh), "Bearer", 60, now_seconds() - 3600};
}

class LoadFresh : public node_test::TempDirTest {
 protected:
  // write_stale_sign_in is given only the directory, so this file name has to match the one it
  // writes there.
  std::filesystem::path path() const { return dir_ / "auth.json"; }

  Result<TokenSet> run() { return run(account_); }
  // The service is handed on as a Result without being checked here, so a failure to build it
  // would reach load_fresh and show up in the returned error. Tests that loop over cases pass
  // their own account, which keeps each case's request count separate.
  Result<TokenSet> run(const node_test::FakeAccountService& account) {
    Result<deviceauth::AccountService> service = account.service();
    return node_test::run_result(deviceauth::load_fresh(path(), std::move(service)));
  }

  // googletest builds a new fixture for each test, so the recorded requests start empty in each
  // one.
  node_test::FakeAccountService account_;
};

// Sorts replies by what they do to the saved sign-in. A refusal (invalid_grant, 401, 403, or
// unauthorized_client even at status 200) removes the file, while a server error or a reply
// without a token leaves it byte for byte as it was.
TEST_F(LoadFresh, RefreshReplies) {
  const std::string expired = "auth_required: saved session expired; sign in with pellmark again";
  struct Case {
    const char* name;
    ServerReply reply;
    std::string error;  // empty: success
    // Read only for rows that expect an error; a success row checks the re-saved file instead.
    bool file_kept;
  };
  // The error text is the code, a space and the description. With no description the space stays,
  // which is why the empty object's message ends in a blank.
  const Case cases[] = {
      {"only an access token", json_reply(200, R"({"access_token":"access-2"})"), "", true},
      {"empty object", json_reply(200, "{}"),
       "auth_refresh_failed: refresh failed (200 OK): missing_access_token ", true},
      {"error with description", json_reply(500, R"({"error":"server_error","error_description":"try later"})"),
       "auth_refresh_failed: refresh failed (500 Internal Server Error): server_error try later", true},
      {"invalid_grant", json_reply(400, R"({"error":"invalid_grant"})"), expired, false},
      {"401 with a body that is not JSON", ServerReply::text(401, "denied"), expired, false},
      {"403", json_reply(403, R"({"error":"nope"})"), expired, false},
      {"unauthorized_client at 200", json_reply(200, R"({"error":"unauthorized_client"})"), expired, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::FakeAccountService account;
    account.on_token(node_test::scripted({c.reply}));
    // Saved anew for each row, because a refused row deletes the file and a successful one
    // overwrites it.
    ASSERT_TRUE(deviceauth::save(path(), stale_set()));
    const std::string before = read_text(path());

    Result<TokenSet> got = run(account);
    // Exactly one request also shows that no reply, not even the 500, is retried within a single
    // call.
    ASSERT_EQ(account.token_requests().size(), 1u);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // The reply held nothing but access-2, so the refresh token, type and lifetime checked below
      // must be carried over from the saved set.
      EXPECT_EQ(got->access_token, "access-2");
      EXPECT_EQ(got->refresh_token, "refresh-1");
      EXPECT_EQ(got->token_type, "Bearer");
      EXPECT_EQ(got->expires_in, 60u);
      ASSERT_TRUE(got->obtained_at_epoch_seconds);
      // The obtained time must be renewed, with five seconds allowed for a slow run. Had the saved
      // time been kept, now - 3600 + 5 would fall 3595 seconds short.
      EXPECT_GE(*got->obtained_at_epoch_seconds + 5, now_seconds());
      EXPECT_EQ(deviceauth::load(path()), *got);  // re-saved
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(std::filesystem::exists(path()), c.file_kept);
      // The bytes can be compared only where the file is expected to survive.
      if (c.file_kept) {
        EXPECT_EQ(read_text(path()), before);
      }
    }
  }
}

TEST_F(LoadFresh, SendsTheRefreshGrant) {
  // This reply fills in every field that a refresh may replace, so none of the checked values can
  // come from the saved set.
  account_.on_token(node_test::scripted({json_reply(
      200, R"({"access_token":"access-2","refresh_token":"refresh-2","token_type":"bearer","expires_in":900})")}));
  // The blanks around the token are deliberate: they must reach the service untouched, as the
  // request body below shows.
  TokenSet saved = stale_set(" refresh-1 ");
  ASSERT_TRUE(deviceauth::save(path(), saved));
  Result<TokenSet> got = run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->refresh_token, "refresh-2");
  // The type is kept in the reply's own lower case, not normalised to the saved "Bearer".
  EXPECT_EQ(got->token_type, "bearer");
  EXPECT_EQ(got->expires_in, 900u);
  EXPECT_EQ(deviceauth::load(path()), *got);

  const auto requests = account_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Compared as a whole string, so key order and the absence of extra fields are fixed as well as
  // the values.
  EXPECT_EQ(requests[0].body, R"({"client_id":"ostrel-node","grant_type":"refresh_token","refresh_token":" refresh-1 "})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The refresh token travels in the body alone; the expired access token is not sent along as a
  // bearer header.
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(LoadFresh, HtmlErrorPageIsTransientAndQuoted) {
  const std::string html = "<html><body>Service Unavailable</body></html>";
  account_.on_token(node_test::scripted({ServerReply::text(503, html, "text/html")}));
  ASSERT_TRUE(deviceauth::save(path(), stale_set()));
  const std::string before = read_text(path());
  Result<TokenSet> got = run();
  ASSERT_FALSE(got);
  const std::string& message = got.error().message();
  // Only the start and the end of the message are pinned. The parser's own complaint sits between
  // them and is left free to change.
  EXPECT_TRUE(message.starts_with("auth_refresh_failed: unexpected refresh response (503 Service Unavailable): "))
      << message;
  EXPECT_TRUE(message.ends_with(": " + html)) << message;
  // A 503 says nothing about the sign-in itself, so the saved file must stay exactly as it was.
  EXPECT_EQ(read_text(path()), before);
}

TEST_F(LoadFresh, TokensInAQuotedBodyAreRedacted) {
  // The string "soon" where a number belongs makes the reply unreadable as a token set, which is
  // the path on which the body gets quoted in the error.
  account_.on_token(node_test::scripted(
      {json_reply(502, R"({"access_token":"leaked-access","refresh_token":"leaked-refresh","id_token":"leaked-id","expires_in":"soon"})")}));
  ASSERT_TRUE(deviceauth::save(path(), stale_set()));
  Result<TokenSet> got = run();
  ASSERT_FALSE(got);
  const std::string& message = got.error().message();
  EXPECT_TRUE(message.starts_with("auth_refresh_failed: unexpected refresh response (502 Bad Gateway): invalid type"))
      << message;
  // The three token values are replaced, while the key order and the harmless expires_in stay
  // readable for diagnosis.
  EXPECT_TRUE(message.ends_with(
      R"(: {"access_token":"[redacted]","refresh_token":"[redacted]","id_token":"[redacted]","expires_in":"soon"})"))
      << message;
  EXPECT_EQ(message.find("leaked"), std::string::npos);
}

// Each row hides a token from a simple search for "access_token":"..." in its own way: escaped key
// names, form encoding, a number instead of a string, or an echo inside the error description.
TEST_F(LoadFresh, NoTokenReachesTheErrorTextWhateverTheReplysEncoding) {
  struct Case {
    const char* name;
    ServerReply reply;
    std::string error;
  };
  const Case cases[] = {
      {"escaped names", json_reply(502, R"({"\u0061ccess_token":"leaked-access","refresh\u005Ftoken":"leaked-refresh","expires_in":"soon"})"),
       "auth_refresh_failed: unexpected refresh response (502 Bad Gateway): invalid type: string \"soon\", expected u64 "
       "at line 1 column 94: "
       R"({"\u0061ccess_token":"[redacted]","refresh\u005Ftoken":"[redacted]","expires_in":"soon"})"},
      {"form encoded",
       ServerReply::text(502, "access_token=leaked-access&refresh_token=leaked%2Drefresh&expires_in=60",
                         "application/x-www-form-urlencoded"),
       "auth_refresh_failed: unexpected refresh response (502 Bad Gateway): expected value at line 1 column 1: "
       "access_token=[redacted]&refresh_token=[redacted]&expires_in=60"},
      {"a token the reader quotes", json_reply(502, R"({"access_token":1234567890123})"),
       "auth_refresh_failed: unexpected refresh response (502 Bad Gateway): invalid type: integer `[redacted]`, "
       R"(expected a string at line 1 column 29: {"access_token":"[redacted]"})"},
      {"the refresh token echoed", json_reply(500, R"({"error":"server_error","error_description":"cannot refresh refresh-1"})"),
       "auth_refresh_failed: refresh failed (500 Internal Server Error): server_error cannot refresh [redacted]"},
      {"a token echoed in the description",
       json_reply(500, R"({"refresh_token":"leaked-refresh","error":"server_error","error_description":"leaked-refresh"})"),
       "auth_refresh_failed: refresh failed (500 Internal Server Error): server_error [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::FakeAccountService account;
    account.on_token(node_test::scripted({c.reply}));
    // Puts refresh-1 in the file, and so in the request. The echo row depends on it: that reply
    // has no token field of its own, so the sent token is what must be recognised in the
    // description.
    ASSERT_TRUE(deviceauth::save(path(), stale_set()));
    Result<TokenSet> got = run(account);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // A second net under the exact comparison, should an expected text ever be edited carelessly.
    // It cannot cover the echo row, whose token is refresh-1.
    EXPECT_EQ(got.error().message().find("leaked"), std::string::npos);
  }
}

TEST_F(LoadFresh, NoRequestWhenFreshOrUnusable) {
  // An answer is ready although none should be asked for, so a stray request would be served and
  // then counted at the end of the test.
  account_.on_token(node_test::scripted({json_reply(200, R"({"access_token":"x"})")}));
  // No saved sign-in at all.
  Result<TokenSet> none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "auth_required: sign in with pellmark first");
  // An unreadable file is reported the same way and kept.
  node_test::write_text(path(), "{broken");
  none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "auth_required: sign in with pellmark first");
  // Unlike a refused session, a file that cannot be parsed is not deleted.
  EXPECT_TRUE(std::filesystem::exists(path()));
  // Fresh: returned as saved, file untouched.
  const TokenSet fresh{"opaque", "r", std::nullopt, 3600, now_seconds()};
  ASSERT_TRUE(deviceauth::save(path(), fresh));
  EXPECT_EQ(run().value(), fresh);
  // Stale and a refresh token of blanks: refused without asking.
  ASSERT_TRUE(deviceauth::save(path(), stale_set("   ")));
  Result<TokenSet> blank = run();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "auth_required: saved session expired; sign in with pellmark again");
  // A refresh token of blanks counts as a dead session, so the file goes, just as after a refusal
  // by the service.
  EXPECT_FALSE(std::filesystem::exists(path()));
  // Covers all four calls above, since they share account_; keep it last.
  EXPECT_TRUE(account_.token_requests().empty());
}

TEST_F(LoadFresh, SignInRotatedByAnotherProcess) {
  // Both sets carry the same new tokens and differ only in age, so the two outcomes below depend
  // on freshness alone.
  const TokenSet rotated_fresh{"access-9", "refresh-9", "Bearer", 3600, now_seconds()};
  const TokenSet rotated_stale{"access-9", "refresh-9", "Bearer", 60, now_seconds() - 3600};
  for (const bool fresh : {true, false}) {
    const TokenSet rotated = fresh ? rotated_fresh : rotated_stale;
    node_test::FakeAccountService account;
    // While our refresh is under way another process refreshes first; ours is then refused.
    account.on_token([&](const node_test::RecordedRequest&) {
      // Saving inside the handler places the other process's write between our request and its
      // refusal. It uses EXPECT because a fatal ASSERT returns void, which a lambda returning a
      // reply cannot do.
      EXPECT_TRUE(deviceauth::save(path(), rotated));
      return json_reply(400, R"({"error":"invalid_grant"})");
    });
    ASSERT_TRUE(deviceauth::save(path(), stale_set()));
    Result<TokenSet> got = run(account);
    const std::string after = read_text(path());
    if (fresh) {
      ASSERT_TRUE(got) << got.error().message();
      // Our own request was refused, yet the caller succeeds with the set found in the file.
      EXPECT_EQ(*got, rotated_fresh);
    } else {
      ASSERT_FALSE(got);
      // The refused token was refresh-1 but the file now holds refresh-9, so the session is not
      // declared dead. The caller gets a retryable error instead of auth_required.
      EXPECT_EQ(got.error().message(),
                "auth_refresh_failed: saved session was rotated by another process; retry");
    }
    EXPECT_EQ(after, deviceauth::write_token_set(rotated));  // left as the other process wrote it
  }
}

TEST_F(LoadFresh, TransportFailureIsTransient) {
  // Declared outside the block so that the address outlives the server it belonged to.
  std::string base;
  {
    node_test::FakeAccountService gone;
    base = gone.base_url();
  }  // the port is closed now
  ASSERT_TRUE(deviceauth::save(path(), stale_set()));
  const std::string before = read_text(path());
  Result<deviceauth::AccountService> service = deviceauth::account_service_at(base);
  Result<TokenSet> got = node_test::run_result(deviceauth::load_fresh(path(), std::move(service)));
  ASSERT_FALSE(got);
  // Only the prefix is checked, because the rest of a connection error depends on the platform.
  EXPECT_TRUE(got.error().message().starts_with("auth_refresh_failed: ")) << got.error().message();
  EXPECT_EQ(read_text(path()), before);
}

TEST_F(LoadFresh, FailedSaveAfterRefreshIsReportedUnprefixed) {
  // A subdirectory, so that it can be swapped for a file without disturbing the fixture's own
  // temporary directory.
  const std::filesystem::path nested = dir_ / "cfg" / "auth.json";
  std::filesystem::create_directories(nested.parent_path());
  ASSERT_TRUE(deviceauth::save(nested, stale_set()));
  // The configuration directory turns into a file while the refresh is under way.
  account_.on_token([&](const node_test::RecordedRequest&) {
    // The directory has to go first: a file cannot be created under a name that a directory still
    // holds.
    std::filesystem::remove_all(nested.parent_path());
    node_test::write_text(nested.parent_path(), "not a directory");
    // The grant itself succeeds, which leaves the save as the step that fails.
    return json_reply(200, R"({"access_token":"access-2"})");
  });
  Result<deviceauth::AccountService> service = account_.service();
  Result<TokenSet> got = node_test::run_result(deviceauth::load_fresh(nested, std::move(service)));
  ASSERT_FALSE(got);
  // Neither auth_required nor auth_refresh_failed fits here, as signing in again or refreshing
  // again would not mend the disk.
  EXPECT_FALSE(got.error().message().starts_with("auth_")) << got.error().message();
  // An empty message would pass the prefix check above, so it is ruled out separately.
  EXPECT_FALSE(got.error().message().empty());
}

// What a held refresh answers, and what every caller and the file then show.
struct HeldCase {
  const char* name;
  ServerReply reply;
  std::string error;  // empty: the callers get access-2
};

// Shared by the two tests below. The sign-out test uses only the name and the reply, since both
// replies must end in the same error there.
std::vector<HeldCase> held_cases() {
  return {
      {"accepted", json_reply(200, R"({"access_token":"access-2","refresh_token":"refresh-2"})"), ""},
      {"refused", json_reply(400, R"({"error":"invalid_grant"})"),
       "auth_required: saved session expired; sign in with pellmark again"},
  };
}

// The account service takes each refresh token once: overlapping callers must not each spend it.
TEST_F(LoadFresh, OverlappingCallersShareOneRefresh) {
  for (const HeldCase& c : held_cases()) {
    SCOPED_TRACE(c.name);
    node_test::FakeAccountService account;
    const node_test::HeldReply held = account.hold_token(c.reply);
    node_test::write_stale_sign_in(dir_.path());
    std::vector<Result<TokenSet>> got;
    // The lambda is kept in a named variable because the coroutine reaches its captures through
    // the closure, which must live until run_async returns.
    const auto body = [&]() -> async::Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<async::TaskHandle<Result<TokenSet>>> callers;
      callers.push_back(async::spawn_task(ex, deviceauth::load_fresh(path(), account.service())));
      // Waits until the first caller's request is at the service, so the later two start while
      // that refresh is certainly open.
      co_await held.arrivals(1);
      for (int i = 0; i < 2; ++i) callers.push_back(async::spawn_task(ex, deviceauth::load_fresh(path(), account.service())));
      // One caller plus two makes three. Releasing the reply before all of them wait could let a
      // late caller arrive after the refresh had ended, and the overlap would go untested.
      co_await node_test::until_refresh_waiters(path(), 3);
      held.release();
      for (auto& caller : callers) {
        Result<Result<TokenSet>> joined = co_await caller.join();
        // The outer Result belongs to the task and the inner one to load_fresh; a failed task is
        // folded into the same list as an ordinary error.
        got.push_back(joined ? std::move(*joined) : Result<TokenSet>(joined.error()));
      }
    };
    ASSERT_TRUE(node_test::run_async(body()));
    EXPECT_EQ(account.token_requests().size(), 1u);
    ASSERT_EQ(got.size(), 3u);
    for (const Result<TokenSet>& r : got) {
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->access_token, "access-2");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(deviceauth::load(path())->refresh_token, "refresh-2");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path()));
    }
    // The count for this path must fall back to zero, whether the shared refresh was accepted or
    // refused.
    EXPECT_EQ(deviceauth::refresh_waiters(path()), 0u);
  }
}

// A sign-out while a refresh is under way: whatever the account service then says, the sign-in
// stays gone and the waiting callers hear that they are signed out.
TEST_F(LoadFresh, ARefreshUnderWayDropsItsResultAfterSignOut) {
  for (const HeldCase& c : held_cases()) {
    SCOPED_TRACE(c.name);
    node_test::FakeAccountService account;
    const node_test::HeldReply held = account.hold_token(c.reply);
    node_test::write_stale_sign_in(dir_.path());
    const auto body = [&]() -> async::Awaitable<Result<TokenSet>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto caller = async::spawn_task(ex, deviceauth::load_fresh(path(), account.service()));
      co_await held.arrivals(1);
      // The order matters: the request has arrived but its answer is still held, so the sign-out
      // falls in the middle of the refresh.
      deviceauth::forget(path());
      held.release();
      Result<Result<TokenSet>> joined = co_await caller.join();
      if (!joined) co_return joined.error();
      co_return std::move(*joined);
    };
    Result<TokenSet> got = node_test::run_result(body());
    ASSERT_FALSE(got);
    // The wording is that of a missing sign-in, not of an expired one, even when the held reply is
    // a refusal.
    EXPECT_EQ(got.error().message(), "auth_required: sign in with pellmark first");
    EXPECT_FALSE(std::filesystem::exists(path()));
    // A default-constructed iterator is the end iterator, so equality means that the directory is
    // empty, leftovers of an interrupted save included.
    EXPECT_EQ(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator())
        << "a temporary file holds the sign-in";
  }
  // A sign-in made after the sign-out is refreshed and saved as usual.
  account_.on_token(node_test::scripted({json_reply(200, R"({"access_token":"access-3"})")}));
  node_test::write_stale_sign_in(dir_.path());
  // Uses the same path as the signed-out rounds, so the earlier sign-out must not go on
  // suppressing later refreshes.
  Result<TokenSet> again = run();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(deviceauth::load(path())->access_token, "access-3");
}

}  // namespace
