// The saved sign-in file, freshness, the refusal rules and the display texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "core/deviceauth/deviceauth.hpp"
#include "core/node_files.hpp"
#include "support/base64.hpp"
#include "support/env.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/token_set_print.hpp"

namespace {

using namespace node_lib;
using deviceauth::TokenSet;
using node_test::read_text;
using node_test::write_text;

// A JSON Web Token whose payload is `payload`, in the unpadded URL-safe form unless `keep_padding`.
std::string jwt(const std::string& payload, bool keep_padding = false) {
  // The URL-safe alphabet differs from the standard one in two characters, so these are swapped
  // after encoding. The padding is handled separately because one freshness case needs it kept.
  std::string b64 = base64::encode(payload);
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (!keep_padding) {
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
  }
  return "eyJhbGciOiJub25lIn0." + b64 + ".sig";
}

// The refresh token and token type stay unset, so the result equals a loaded set only if the file
// gave neither. Note the order of the two numbers: the time obtained comes first, then the
// lifetime.
TokenSet with_token(std::string token, std::optional<std::uint64_t> obtained = std::nullopt,
                    std::optional<std::uint64_t> lifetime = std::nullopt) {
  TokenSet set;
  set.access_token = std::move(token);
  set.obtained_at_epoch_seconds = obtained;
  set.expires_in = lifetime;
  return set;
}

// The mask drops the file type bits and leaves the nine permission bits, so the result compares
// directly with 0600. If `stat` fails, the expectation records it and the zeroed struct yields 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(TokenFreshness, Table) {
  // A fixed clock value lets the cases sit exactly on the boundary, which a running clock could
  // not do reliably.
  constexpr std::uint64_t now = 1'700'000'000;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A token counts as fresh only with more than 60 seconds left. This expiry, 1700000061, is the
  // smallest that passes; the case with now+60 is the largest that fails.
  const std::string exp61 = "{\"exp\":" + std::to_string(now + 61) + "}";
  // 16 bytes of payload: its base64 form ends in "==".
  const std::string padded_payload = "{\"exp\": " + std::to_string(now + 61) + "}";
  // The extra space matters: without it the payload has 18 bytes and needs no padding, with it 19,
  // one over a multiple of three, which gives two padding characters. If the payload changes
  // length, this check stops the padded case from passing without testing padding.
  ASSERT_NE(jwt(padded_payload, true).find("=="), std::string::npos);
  struct Case {
    const char* name;
    TokenSet set;
    bool fresh;
  };
  // The token's own `exp` is used when it is a non-negative integer; otherwise the saved time plus
  // lifetime decides, and if either of those is absent the token counts as fresh. The fallback
  // rows pick a saved lifetime that makes the source visible: the string "99999999999" would be
  // far in the future if it were read, but now-100 plus 100 is over, so false shows that it was
  // ignored. The saved lifetime has the same margin: 60 seconds left is not fresh, 61 is.
  const Case cases[] = {
      {"exp now+61", with_token(jwt(exp61)), true},
      {"exp now+60 is not fresh", with_token(jwt("{\"exp\":" + std::to_string(now + 60) + "}")), false},
      {"exp in the past", with_token(jwt("{\"exp\":5}")), false},
      {"two pieces: payload is everything after the dot",
       with_token("hdr." + jwt(exp61).substr(jwt(exp61).find('.') + 1, jwt(exp61).rfind('.') - jwt(exp61).find('.') - 1)),
       true},
      {"padded payload decodes", with_token(jwt(padded_payload, true)), true},
      {"no dot, no lifetime: fresh", with_token("opaque"), true},
      {"no dot, lifetime without obtained time: fresh", with_token("opaque", std::nullopt, 10), true},
      {"no dot, obtained time without lifetime: fresh", with_token("opaque", 10, std::nullopt), true},
      {"no dot, saved lifetime over", with_token("opaque", now - 100, 100), false},
      {"no dot, saved lifetime boundary", with_token("opaque", now, 60), false},
      {"no dot, saved lifetime valid", with_token("opaque", now, 61), true},
      {"saved lifetime saturates", with_token("opaque", max - 5, max - 5), true},
      {"payload not base64 falls back", with_token("a.!!!.c", now - 100, 100), false},
      {"payload not JSON falls back", with_token(jwt("not json"), now, 3600), true},
      {"payload not an object falls back", with_token(jwt("[1]"), now - 100, 100), false},
      {"fractional exp falls back", with_token(jwt("{\"exp\":1.7e12}"), now - 100, 100), false},
      {"exp with exponent falls back", with_token(jwt("{\"exp\":2e10}"), now, 3600), true},
      {"string exp falls back", with_token(jwt("{\"exp\":\"99999999999\"}"), now - 100, 100), false},
      {"negative exp falls back", with_token(jwt("{\"exp\":-1}"), now, 3600), true},
      {"token exp wins over a valid saved lifetime", with_token(jwt("{\"exp\":5}"), now, 3600), false},
      {"token exp wins over an expired saved lifetime", with_token(jwt(exp61), now - 100, 100), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deviceauth::token_is_fresh_at(c.set, now), c.fresh) << c.name;
  }
}

TEST(TokenFreshness, ReadsTheClock) {
  // This test goes through the variant that reads the clock itself. The margins of an hour absorb
  // the time that passes between this reading and the calls.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_TRUE(deviceauth::token_is_fresh(with_token(jwt("{\"exp\":" + std::to_string(now + 3600) + "}"))));
  EXPECT_FALSE(deviceauth::token_is_fresh(with_token(jwt("{\"exp\":" + std::to_string(now - 1) + "}"))));
  // The lifetime ended 3540 seconds ago, and without a dot in the token only the saved numbers can
  // decide.
  EXPECT_FALSE(deviceauth::token_is_fresh(with_token("opaque", now - 3600, 60)));
}

class SavedSignIn : public node_test::TempDirTest {
 protected:
  // Only the parent directory is made. The file itself is absent, so a test begins without a saved
  // sign-in unless it writes one.
  void SetUp() override { std::filesystem::create_directories(path().parent_path()); }
  std::filesystem::path path() const { return dir_ / "cfg" / "auth.json"; }
};

TEST_F(SavedSignIn, SaveWritesPrettyPrivateFileAndLoadsBack) {
  // The quote inside the access token checks that the writer escapes it and the reader undoes
  // that. The values are positional: access token, refresh token, type, lifetime, time obtained.
  TokenSet full{"acc\"ess", "ref", "Bearer", 3600, 1700000000};
  ASSERT_TRUE(deviceauth::save(path(), full));
  EXPECT_EQ(read_text(path()),
            "{\n  \"access_token\": \"acc\\\"ess\",\n  \"refresh_token\": \"ref\",\n  \"token_type\": \"Bearer\",\n"
            "  \"expires_in\": 3600,\n  \"obtained_at_epoch_seconds\": 1700000000\n}");
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(deviceauth::load(path()), full);

  // The second save replaces a longer file, so leftovers of the first text would show up in the
  // comparison. Unset fields are written as null, not left out, and load back as unset.
  TokenSet bare = with_token("only");
  ASSERT_TRUE(deviceauth::save(path(), bare));
  EXPECT_EQ(read_text(path()),
            "{\n  \"access_token\": \"only\",\n  \"refresh_token\": null,\n  \"token_type\": null,\n"
            "  \"expires_in\": null,\n  \"obtained_at_epoch_seconds\": null\n}");
  EXPECT_EQ(deviceauth::load(path()), bare);

  // Nothing but the file itself is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SavedSignIn, AnInterruptedSaveLeavesNothingBehindOnceTheFileIsUsedAgain) {
  struct Case {
    const char* name;
    bool save;  // else: load
  };
  // The order counts: the load round expects no sign-in, which holds only while the file has not
  // been saved. The save round creates it and so has to come last.
  for (const Case& c : {Case{"load", false}, Case{"save", true}}) {
    SCOPED_TRACE(c.name);
    TokenSet earlier{"access-interrupted", "refresh-interrupted", "Bearer", 3600, 1700000000};
    // The leftover holds a complete, valid token set. A load that returns nothing therefore shows
    // that the leftover is not taken for the saved file, not that its text was bad.
    const auto leftover = node_test::leave_interrupted_save(path(), deviceauth::write_token_set(earlier));
    if (c.save) {
      ASSERT_TRUE(deviceauth::save(path(), with_token("later")));
    } else {
      EXPECT_EQ(deviceauth::load(path()), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(leftover));
    // After the load round the directory is empty and the loop has nothing to check; after the
    // save round the only entry allowed is the file itself.
    for (const auto& e : std::filesystem::directory_iterator(path().parent_path())) {
      EXPECT_EQ(e.path(), path());
    }
  }
}

TEST_F(SavedSignIn, ReplacingAWiderFileLeavesItPrivate) {
  write_text(path(), "{}");
  // The mode is set explicitly because the one given at creation depends on the umask of the
  // process. The save must end with 0600 and not inherit the wider mode of the file it replaces.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  ASSERT_TRUE(deviceauth::save(path(), with_token("a")));
  EXPECT_EQ(mode_of(path()), 0600u);
}

TEST_F(SavedSignIn, UnusableFilesAreNoSignIn) {
  struct Case {
    const char* name;
    const char* text;
  };
  // One bad part spoils the whole file: with `expires_in` as the text "60", the good access token
  // beside it is dropped too. A caller never gets a partly read set.
  const Case cases[] = {
      {"missing access token", R"({"refresh_token":"r"})"},
      {"duplicate key", R"({"access_token":"a","access_token":"b"})"},
      {"wrong type", R"({"access_token":"a","expires_in":"60"})"},
      {"negative number", R"({"access_token":"a","expires_in":-1})"},
      {"null access token", R"({"access_token":null})"},
      {"trailing text", R"({"access_token":"a"} x)"},
      {"malformed", R"({"access_token":)"},
      {"not an object", R"(["a"])"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    write_text(path(), c.text);
    EXPECT_FALSE(deviceauth::load(path())) << c.name;
  }
  // This is the tolerant side of the reader: null counts as unset, an unknown key is skipped even
  // with a nested value, and blanks may follow the closing brace, whereas the trailing "x" above
  // is refused.
  write_text(path(), R"({"access_token":"a","refresh_token":null,"extra":{"x":[1]}}  )");
  EXPECT_EQ(deviceauth::load(path()), with_token("a"));
  EXPECT_FALSE(deviceauth::load(dir_ / "nothing.json"));
  EXPECT_FALSE(deviceauth::load(dir_.path()));  // a directory
}

TEST_F(SavedSignIn, TokenPathJoinsTheDirectoryOrPassesItsError) {
  // The sign-in file lies directly in the configuration directory, unlike `path()`, which adds a
  // "cfg" level for the tests that pass a path themselves.
  EXPECT_EQ(*node_files::NodeFiles(platform::ConfigDir::at(dir_.path())).sign_in(), dir_ / "auth.json");
  Result<std::filesystem::path> failed = node_files::NodeFiles(
      platform::ConfigDir([] { return Result<std::filesystem::path>(Error("no home directory")); })).sign_in();
  ASSERT_FALSE(failed);
  // The provider's error reaches the caller unchanged, so the message still tells why there is no
  // directory.
  EXPECT_EQ(failed.error().message(), "no home directory");
}

TEST_F(SavedSignIn, AuthStatus) {
  // The status looks the file up through the configuration directory, so the rows have to write to
  // this place and not to `path()`.
  const std::filesystem::path file = dir_ / "auth.json";
  struct Case {
    const char* name;
    std::optional<std::string> file_text;
    bool signed_in;
    bool file_kept;
  };
  const std::string fresh = R"({"access_token":"opaque"})";
  // Obtained at second 1 with 60 seconds to live, this token ended at second 61 of the epoch. The
  // closing brace is left off so that a row can append a refresh token; a row that adds nothing
  // has to append the brace.
  const std::string stale = R"({"access_token":"opaque","expires_in":60,"obtained_at_epoch_seconds":1)";
  // A stale token still counts as signed in while a refresh token can renew it; one of blanks only
  // is treated as missing. The status call also tidies up: a stale set that cannot be renewed is
  // deleted, but a file that cannot be parsed is left in place.
  const Case cases[] = {
      {"no file", std::nullopt, false, false},
      {"unreadable file is kept", std::string("{nope"), false, true},
      {"fresh", fresh, true, true},
      {"stale with refresh token", stale + R"(,"refresh_token":"r"})", true, true},
      {"stale without refresh token", stale + "}", false, false},
      {"stale with blank refresh token", stale + R"(,"refresh_token":"   "})", false, false},
  };
  for (const Case& c : cases) {
    // A row may leave its file behind, so it is cleared first. Removing a file that does not exist
    // is not an error here.
    std::filesystem::remove(file);
    if (c.file_text) write_text(file, *c.file_text);
    EXPECT_EQ(deviceauth::auth_status(node_files::NodeFiles(platform::ConfigDir::at(dir_.path()))), c.signed_in) << c.name;
    EXPECT_EQ(std::filesystem::exists(file), c.file_kept) << c.name;
  }
  // Without a directory the answer is plainly signed out; the error is not passed on.
  EXPECT_FALSE(deviceauth::auth_status(node_files::NodeFiles(
      platform::ConfigDir([] { return Result<std::filesystem::path>(Error("no configuration directory")); }))));
  EXPECT_EQ(deviceauth::write_auth_status(true), R"({"signed_in":true})");
  EXPECT_EQ(deviceauth::write_auth_status(false), R"({"signed_in":false})");
}

TEST_F(SavedSignIn, RefreshFailureClassification) {
  // The set whose refresh failed, long expired. The sets below differ from it in one or both
  // tokens: `stale_other` only in the access token, `no_refresh` only in the refresh token, and
  // either difference is enough to count as rotated.
  const TokenSet mine{"old-access", "old-refresh", std::nullopt, 60, 1};
  const auto fresh_other = TokenSet{"new-access", "new-refresh", std::nullopt, std::nullopt, std::nullopt};
  const auto stale_other = TokenSet{"new-access", "old-refresh", std::nullopt, 60, 1};
  const auto no_refresh = TokenSet{"old-access", std::nullopt, std::nullopt, 60, 1};
  const std::string expired = "auth_required: saved session expired; sign in with pellmark again";
  struct Case {
    const char* name;
    std::optional<TokenSet> in_file;
    std::string message;
    std::string error;  // empty: the file's set is returned
    bool file_kept;
  };
  // The message text decides. Markers such as invalid_grant, or a status of (400, (401 or (403,
  // mean that the session was refused, even when the status says 200 OK; the comparison is
  // case-sensitive. Anything else is passing trouble: the message is returned behind a prefix and
  // the file stays. After a refusal the file is compared with `mine`: if it is the same, it is
  // deleted; if another process has replaced it, it is kept and used when fresh, or a retry is
  // asked for when stale.
  const Case cases[] = {
      {"transient", mine, "connection refused (127.0.0.1:1)", "auth_refresh_failed: connection refused (127.0.0.1:1)",
       true},
      {"200 without token is transient", mine, "refresh failed (200 OK): missing_access_token ",
       "auth_refresh_failed: refresh failed (200 OK): missing_access_token ", true},
      {"no refresh token", mine, "saved session has no refresh token", expired, false},
      {"invalid_grant", mine, "refresh failed (200 OK): invalid_grant bad", expired, false},
      {"unauthorized", mine, "refresh failed (200 OK): unauthorized_client x", expired, false},
      {"400", mine, "refresh failed (400 Bad Request): x ", expired, false},
      {"401", mine, "unexpected refresh response (401 Unauthorized): ...", expired, false},
      {"403", mine, "refresh failed (403 Forbidden): x ", expired, false},
      {"marker case matters", mine, "refresh failed (500 Internal Server Error): Invalid_Grant ",
       "auth_refresh_failed: refresh failed (500 Internal Server Error): Invalid_Grant ", true},
      {"refused and file gone", std::nullopt, "(401", expired, false},
      {"rotated and fresh", fresh_other, "invalid_grant", "", true},
      {"rotated and stale", stale_other, "invalid_grant",
       "auth_refresh_failed: saved session was rotated by another process; retry", true},
      {"refresh token removed elsewhere counts as rotated", no_refresh, "invalid_grant",
       "auth_refresh_failed: saved session was rotated by another process; retry", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path());
    if (c.in_file) {
      ASSERT_TRUE(deviceauth::save(path(), *c.in_file));
    }
    // The text is taken before the call, so that a kept file can be shown to be byte for byte the
    // same and not merely present.
    const std::string before = c.in_file ? read_text(path()) : "";
    Result<TokenSet> got = deviceauth::resolve_refresh_failure(path(), mine, c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // The result has to be the set from the file, not the refused one passed in. A row with an
      // empty error must therefore supply a file.
      EXPECT_EQ(*got, *c.in_file) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(path()), c.file_kept) << c.name;
    if (c.file_kept && c.in_file) {
      EXPECT_EQ(read_text(path()), before) << c.name;
    }
  }
}

TEST(UserAuthError, StripsPrefixes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The prefix goes only if some text remains after trimming; otherwise the input comes back
  // whole, trailing blanks included, so the user never sees an empty message. Trimming covers
  // U+00A0 and U+3000, and the prefix has to match in case.
  const Case cases[] = {
      {"auth_required: sign in with pellmark first", "sign in with pellmark first"},
      {"auth_refresh_failed:   timed out  ", "timed out"},
      {"auth_refresh_failed:\u00a0timed out\u3000", "timed out"},
      {"auth_required:", "auth_required:"},
      {"auth_required:   ", "auth_required:   "},
      {"auth_refresh_failed:", "auth_refresh_failed:"},
      {"Auth_Required: x", "Auth_Required: x"},
      {"node already running", "node already running"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceauth::user_auth_error(c.in), c.out) << c.in;
}

TEST(RedactSecrets, ReplacesTokenValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A name counts only as a key with a value: inside an array or a description it is left alone.
  // In the second row the escaped quote belongs to the value and the double backslash is one
  // escaped backslash, so the quote after it ends the value. The number 12 becomes a quoted text,
  // which keeps the result valid JSON, while a cut-off value gets no closing quote.
  const Case cases[] = {
      {R"({"access_token":"abc","token_type":"Bearer"})", R"({"access_token":"[redacted]","token_type":"Bearer"})"},
      {R"({ "refresh_token" : "x\"y\\" , "id_token":"z"})",
       R"({ "refresh_token" : "[redacted]" , "id_token":"[redacted]"})"},
      {R"({"device_code":"dc","user_code":"ABCD"})", R"({"device_code":"[redacted]","user_code":"ABCD"})"},
      {R"({"access_token":"cut off)", R"({"access_token":"[redacted])"},
      {R"({"access_token":12})", R"({"access_token":"[redacted]"})"},
      {R"(["access_token","refresh_token"])", R"(["access_token","refresh_token"])"},
      {R"({"error_description":"no \"access_token\": here"})", R"({"error_description":"no \"access_token\": here"})"},
      {"<html>Service Unavailable</html>", "<html>Service Unavailable</html>"},
      {R"("access_token")", R"("access_token")"},
      {R"("access_token":)", R"("access_token":)"},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceauth::redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactSecrets, SecretsInAnyEncodingAreRemoved) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"escaped name", R"({"\u0061ccess_token":"abc","token_type":"Bearer"})",
       R"({"\u0061ccess_token":"[redacted]","token_type":"Bearer"})"},
      {"nested, any value", R"({"refresh\u005ftoken":"r1","x":{"id_token":["a",{"b":1}]},"n":[{"device_code":7}]})",
       R"({"refresh\u005ftoken":"[redacted]","x":{"id_token":"[redacted]"},"n":[{"device_code":"[redacted]"}]})"},
      {"null and booleans are no secrets", R"({"access_token":null,"refresh_token":false})",
       R"({"access_token":null,"refresh_token":false})"},
      {"echoed elsewhere", R"({"refresh_token":"echoed-secret","error_description":"token echoed-secret revoked"})",
       R"({"refresh_token":"[redacted]","error_description":"token [redacted] revoked"})"},
      {"echoed in other escapes", R"({"access_token":"abcdefg","note":"\u0061bcdefg!","abcdefg":1})",
       R"({"access_token":"[redacted]","note":"[redacted]!","[redacted]":1})"},
      {"number echoed", R"({"device_code":12345678,"expires_in":12345678})",
       R"({"device_code":"[redacted]","expires_in":"[redacted]"})"},
      {"form", "access_token=tok-123&token_type=bearer&refresh_token=r%2Fabc+d",
       "access_token=[redacted]&token_type=bearer&refresh_token=[redacted]"},
      {"form, escaped names", "access%5Ftoken=tok-123&%72efresh_token=x", "access%5Ftoken=[redacted]&%72efresh_token=[redacted]"},
      {"form value echoed decoded", "refresh_token=ab%2Fcdefg&error_description=ab/cdefg+unknown",
       "refresh_token=[redacted]&error_description=[redacted]+unknown"},
      {"any case, colon, blanks", "ACCESS_TOKEN: tok-123\nId_Token : 'quoted value' ok",
       "ACCESS_TOKEN: [redacted]\nId_Token : '[redacted]' ok"},
      {"cut off, escaped name", R"({"\u0061ccess_token":"cut off)", R"({"\u0061ccess_token":"[redacted])"},
      {"cut off, object value", R"({"id_token":{"v":"abc"},"x":)", R"({"id_token":[redacted],"x":)"},
      {"JSON inside a text", R"(error: {\"refresh_token\":\"r-77\"} and more)",
       R"(error: {\"refresh_token\":\"[redacted]\"} and more)"},
      {"a mention is no value", "missing access_token in reply", "missing access_token in reply"},
      {"empty values, not JSON for one byte", "{\"access_token\":\"\xfb\",\"refresh_token\":\"\"}",
       R"({"access_token":"[redacted]","refresh_token":"[redacted]"})"},
      {"empty values in a text", "id_token='' refresh_token=\"\" device_code=&x=1",
       "id_token='[redacted]' refresh_token=\"[redacted]\" device_code=&x=1"},
      {"empty value in JSON", R"({"access_token":"","token_type":"Bearer"})",
       R"({"access_token":"[redacted]","token_type":"Bearer"})"},
      {"text without secrets", "<p>Service Unavailable</p>", "<p>Service Unavailable</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = deviceauth::redact_secrets(c.in);
    EXPECT_EQ(once, c.out);
    // Redacting twice must give the same text, so a message may pass through more than one layer
    // that redacts.
    EXPECT_EQ(deviceauth::redact_secrets(once), once);
  }
  // Secrets the request carried go wherever the reply repeats them.
  const std::string known[] = {"my-refresh-1"};
  EXPECT_EQ(deviceauth::redact_secrets(R"({"error_description":"my-refresh-1 is revoked"})", known),
            R"({"error_description":"[redacted] is revoked"})");
  EXPECT_EQ(deviceauth::redact_secrets("token my-refresh-1 revoked", known), "token [redacted] revoked");
}

TEST(RedactSecrets, MessagesMadeFromAReply) {
  struct Case {
    const char* name;
    const char* message;
    const char* reply;
    const char* out;
  };
  // The secrets are collected from the reply and removed from the message. Short ones need care:
  // the device code "d" must not turn "expected" into "expecte[redacted]", yet the 12 is replaced
  // where the message quotes it between backticks.
  const Case cases[] = {
      {"the reader quotes a number", "invalid type: integer `12`, expected a string at line 1 column 18",
       R"({"access_token":12})", "invalid type: integer `[redacted]`, expected a string at line 1 column 18"},
      {"the reader quotes an echo", "invalid type: string \"abcdefgh\", expected u64",
       R"({"access_token":"abcdefgh","expires_in":"abcdefgh"})", "invalid type: string \"[redacted]\", expected u64"},
      {"a short secret only where quoted", "invalid type: null, expected u64 at line 1 column 40",
       R"({"device_code":"d","interval":null})", "invalid type: null, expected u64 at line 1 column 40"},
      {"the reply's description", "server_error token tok-123 expired", "access_token=tok-123&error=server_error",
       "server_error token [redacted] expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deviceauth::redact_secrets_in(c.message, c.reply), c.out);
  }
  const std::string known[] = {"sent-device-code"};
  // The empty reply object offers no secrets, so the removal has to come from the list of known
  // ones.
  EXPECT_EQ(deviceauth::redact_secrets_in("expired_token code sent-device-code", "{}", known),
            "expired_token code [redacted]");
}

TEST(AccountServiceSetting, HttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    const char* base;  // null: refused
  };
  const Case cases[] = {
      {"https://accounts.ostrel.example", "https://accounts.ostrel.example"},
      {"https://id.example.org/tenant/", "https://id.example.org/tenant"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://localhost:9/", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://accounts.example", nullptr},
      {"http://10.0.0.1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"https://a.example/?q=1", nullptr},
      {"https://a.example/#f", nullptr},
      {"accounts.example", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Result<deviceauth::AccountService> s = deviceauth::account_service_at(c.url);
    if (c.base == nullptr) {
      // This has to stop the test when the URL was accepted, since the next line reads an error
      // that would not exist.
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().message(),
                "OSTREL_ACCOUNT_URL must be an https URL (http only for a loopback host) without query or fragment");
    } else {
      ASSERT_TRUE(s) << c.url;
      EXPECT_EQ(s->base_url, c.base);
      EXPECT_EQ(s->client_id, "ostrel-node");
    }
  }
}

}  // namespace

namespace {

TEST(AccountServiceSetting, EnvironmentOverridesTheBuiltInOrigin) {
  using node_lib::deviceauth::account_service;
  using node_lib::env::Env;
  EXPECT_EQ(account_service(Env::from({}))->base_url, "https://accounts.ostrel.example");
  // A variable that is set but empty acts like one that is not set.
  EXPECT_EQ(account_service(Env::from({{"OSTREL_ACCOUNT_URL", ""}}))->base_url, "https://accounts.ostrel.example");
  EXPECT_EQ(account_service(Env::from({{"OSTREL_ACCOUNT_URL", "http://127.0.0.1:8123/"}}))->base_url,
            "http://127.0.0.1:8123");
  // A refused value is an error and does not fall back to the built-in origin, so a wrong setting
  // cannot quietly send a sign-in to another service.
  EXPECT_FALSE(account_service(Env::from({{"OSTREL_ACCOUNT_URL", "http://accounts.example"}})));
}

}  // namespace
