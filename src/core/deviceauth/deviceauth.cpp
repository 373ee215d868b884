// The saved sign-in, its freshness, the account service setting and the sign-in error texts.
#include "core/deviceauth/deviceauth.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <limits>
#include <system_error>

#include "core/deviceauth/account_client.hpp"
#include "support/atomic_file.hpp"
#include "support/base64.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/time.hpp"
#include "support/trim.hpp"
#include "support/whole_file.hpp"

namespace node_lib::deviceauth {
namespace {

// Seconds of life a token must have left, and exceed, to count as fresh.
constexpr std::uint64_t kFreshnessMargin = 60;
// "auth.json" holds five short values; anything this large is not ours.
constexpr std::uintmax_t kMaxTokenFileBytes = 1u << 20;

bool is_loopback(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return url.host() == "localhost";
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Records.

json::Outcome read_token_set(json::Value v, TokenSet& out) {
  // Only the access token is mandatory. A file without the two time fields still loads; its expiry
  // then rests on the token's own "exp", if there is one.
  json::ObjectReader r(v, "struct TokenSet");
  r.required("access_token", out.access_token);
  r.optional("refresh_token", out.refresh_token);
  r.optional("token_type", out.token_type);
  r.optional("expires_in", out.expires_in);
  r.optional("obtained_at_epoch_seconds", out.obtained_at_epoch_seconds);
  return r.finish();
}

// Every field is optional because one record serves both success and error replies; poll tells
// them apart by which fields are present.
json::Outcome read_token_response(json::Value v, TokenResponse& out) {
  json::ObjectReader r(v, "struct TokenResponse");
  r.optional("access_token", out.access_token);
  r.optional("refresh_token", out.refresh_token);
  r.optional("token_type", out.token_type);
  r.optional("expires_in", out.expires_in);
  r.optional("error", out.error);
  r.optional("error_description", out.error_description);
  return r.finish();
}

json::Outcome read_device_code_response(json::Value v, DeviceCodeResponse& out) {
  json::ObjectReader r(v, "struct DeviceCodeResponse");
  r.required("device_code", out.device_code);
  r.required("user_code", out.user_code);
  r.required("verification_uri", out.verification_uri);
  r.optional("verification_uri_complete", out.verification_uri_complete);
  // A reply that omits these is polled every 5 seconds for ten minutes.
  r.defaulted("interval", out.interval, std::uint64_t{5});
  r.defaulted("expires_in", out.expires_in, std::uint64_t{600});
  return r.finish();
}

// The keys must stay the same as in read_token_set, which reads this text back in load.
std::string write_token_set(const TokenSet& set) {
  return json::write_object(
      [&](json::ObjectWriter& o) {
        o.field("access_token", set.access_token);
        o.nullable("refresh_token", set.refresh_token);
        o.nullable("token_type", set.token_type);
        o.nullable("expires_in", set.expires_in);
        o.nullable("obtained_at_epoch_seconds", set.obtained_at_epoch_seconds);
      },
      json::Style::pretty);
}

std::string write_device_auth_start(const DeviceAuthStart& start) {
  return json::write_object([&](json::ObjectWriter& o) {
    o.field("device_code", start.device_code);
    o.field("user_code", start.user_code);
    o.field("verification_uri", start.verification_uri);
    o.nullable("verification_uri_complete", start.verification_uri_complete);
    o.field("interval", start.interval);
    o.field("expires_in", start.expires_in);
  });
}

std::string write_auth_status(bool signed_in) {
  return json::write_object([&](json::ObjectWriter& o) { o.field("signed_in", signed_in); });
}

// ---------------------------------------------------------------------------------------------------
// The account service.

Result<AccountService> account_service_at(std::string_view base_url, std::string_view label) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // One text for every refusal below; the label lets the caller name the setting at fault.
  const std::string refused =
      std::string(label) + " must be an https URL (http only for a loopback host) without query or fragment";
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return Error(refused);
  const boost::urls::url_view url = *parsed;
  // Request paths are appended to the base as plain text, so after a query they would become part
  // of the query instead of the path.
  if (url.has_query() || url.has_fragment() || url.host().empty()) return Error(refused);
  const bool secure = url.scheme_id() == boost::urls::scheme::https;
  // Plain http is limited to this machine because the requests and replies carry device codes and
  // tokens.
  const bool local_plain = url.scheme_id() == boost::urls::scheme::http && is_loopback(url);
  if (!secure && !local_plain) return Error(refused);
  AccountService service;
  // Kept without trailing slashes, since start and poll append paths that begin with one;
  // "/oauth/token" would otherwise follow a double slash.
  service.base_url = std::string(base_url);
  return service;
}

// A variable that is set but empty counts as unset. One with an unacceptable URL is an error and
// does not fall back to the default, so a mistyped setting does not send the sign-in elsewhere.
Result<AccountService> account_service(const env::Env& env) {
  const std::optional<std::string> value = env.get(kAccountUrlVariable);
  if (value && !value->empty()) return account_service_at(*value);
  return account_service_at(kDefaultAccountUrl);
}

// ---------------------------------------------------------------------------------------------------
// The saved sign-in.

std::optional<TokenSet> load(const std::filesystem::path& path) {
  // A save killed before its rename leaves a complete sign-in behind; nothing else would remove it.
  atomic_file::remove_stale_temporaries(path);
  // The error_code form makes a missing file an ordinary "not signed in" instead of an exception.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxTokenFileBytes) return std::nullopt;
  // The limit is passed again because the file can grow between the size check and the read.
  Result<std::string> text = read_whole_file(path, kMaxTokenFileBytes);
  if (!text) return std::nullopt;
  // Text that does not decode also reads as "not signed in"; the file itself is left in place.
  Result<TokenSet> set = json::decode<TokenSet>(*text, read_token_set, json::Positions::omit);
  if (!set) return std::nullopt;
  return std::move(set).value();
}

Status save(const std::filesystem::path& path, const TokenSet& set) {
  // The temporary file is created 0600 and renamed into place, so the file never exists with wider
  // permissions.
  return atomic_file::write(path, write_token_set(set));
}

// Reads the middle part of a "header.payload.signature" token: "h.p.s" gives "p". A token without
// a dot is opaque and has no expiry to read. The signature is not checked, so the result serves
// only to judge freshness, not to prove who issued the token.
std::optional<std::uint64_t> token_expiry(std::string_view access_token) {
  const auto first = access_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = access_token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos) {
    payload = payload.substr(0, second);
  }
  // Such tokens normally use the URL alphabet without padding; the padded form is tried second for
  // issuers that add it.
  Result<std::string> bytes = base64::decode_url_unpadded(payload);
  if (!bytes) bytes = base64::decode_url_padded(payload);
  if (!bytes) return std::nullopt;
  Result<json::Document> document = json::parse(*bytes);
  if (!document) return std::nullopt;
  // A repeated "exp" counts by its last value, as an untyped JSON object would hold it.
  const std::optional<json::Value> exp = document->root().find_last("exp");
  // An "exp" of another kind, such as a string, counts as absent, and expiry_of turns to the saved
  // lifetime.
  if (!exp || exp->kind() != json::Kind::unsigned_integer) return std::nullopt;
  return exp->as_unsigned();
}

namespace {

// When the access token stops being valid: the token's own "exp", else the saved lifetime; none when
// neither is known.
std::optional<std::uint64_t> expiry_of(const TokenSet& set) {
  if (std::optional<std::uint64_t> exp = token_expiry(set.access_token)) return exp;
  // Both values are needed: a lifetime without its starting time gives no point in time.
  if (!set.obtained_at_epoch_seconds || !set.expires_in) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t obtained = *set.obtained_at_epoch_seconds;
  const std::uint64_t lifetime = *set.expires_in;
  // Compares by subtraction because the sum could wrap round to a small number and make a
  // long-lived token look expired. 1000 plus 3600 gives 4600; a lifetime too large to add gives
  // the maximum.
  return lifetime > kMax - obtained ? kMax : obtained + lifetime;
}

// The comparison is strict: at now = 1000 an expiry of 1060 is stale and 1061 is fresh. If adding
// the margin would overflow, the bound becomes the maximum, which no expiry exceeds.
bool valid_beyond_margin(std::uint64_t expiry, std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return expiry > (now > kMax - kFreshnessMargin ? kMax : now + kFreshnessMargin);
}

}  // namespace

// A set with no known expiry counts as fresh. The time is a parameter, so the answer depends on
// the arguments alone.
bool token_is_fresh_at(const TokenSet& set, std::uint64_t now) {
  const std::optional<std::uint64_t> expiry = expiry_of(set);
  return !expiry || valid_beyond_margin(*expiry, now);
}

bool token_is_fresh(const TokenSet& set) {
  // The clock is read only when the set states an expiry.
  const std::optional<std::uint64_t> expiry = expiry_of(set);
  return !expiry || valid_beyond_margin(*expiry, detail::unix_now());
}

// Decides what a failed refresh means for the saved sign-in. Only a refusal can end the session;
// other failures, such as a time-out, leave the file alone so that a later refresh can still
// succeed.
Result<TokenSet> resolve_refresh_failure(const std::filesystem::path& path, const TokenSet& set,
                                         std::string_view message) {
  // Matched anywhere in the message, so rewording those errors changes the outcome here. The
  // opening parenthesis ties a number to a status written like "(401", so that a 401 elsewhere in
  // the text does not count.
  static constexpr std::array<std::string_view, 6> kRefusals = {
      "no refresh token", "invalid_grant", "unauthorized", "(400", "(401", "(403"};
  bool refused = false;
  for (std::string_view marker : kRefusals) {
    if (message.find(marker) != std::string_view::npos) {
      refused = true;
      break;
    }
  }
  if (!refused) return Error("auth_refresh_failed: " + std::string(message));

  // Read again before anything is deleted: another process may have saved new tokens since `set`
  // was loaded, and removing the file would discard its session. A change in either token counts
  // as such a rotation.
  if (std::optional<TokenSet> current = load(path)) {
    if (current->access_token != set.access_token || current->refresh_token != set.refresh_token) {
      // Someone else refreshed while we did: their tokens are the live ones.
      if (token_is_fresh(*current)) return std::move(*current);
      // The other process's tokens are stale too, but they were not the ones refused, so the file
      // stays for the next attempt.
      return Error("auth_refresh_failed: saved session was rotated by another process; retry");
    }
  }
  // Reached when the file still holds the refused tokens or does not load. A failed removal is
  // ignored, as the user has to sign in again either way.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return Error("auth_required: saved session expired; sign in with pellmark again");
}

// Answers from the file alone, without asking the service, and may delete it along the way.
bool auth_status(const node_files::NodeFiles& files) {
  Result<std::filesystem::path> path = files.sign_in();
  if (!path) return false;
  std::optional<TokenSet> set = load(*path);
  if (!set) return false;
  if (token_is_fresh(*set)) return true;
  // A stale access token still counts as signed in if there is a refresh token to renew it with; a
  // blank one does not.
  if (set->refresh_token && !text::trim_unicode(*set->refresh_token).empty()) return true;
  std::error_code ignored;
  // Neither usable nor renewable, so the file is removed.
  std::filesystem::remove(*path, ignored);
  return false;
}

// Turns an internal error into text for the user by dropping its leading code:
// "auth_refresh_failed: timed out" becomes "timed out". Text with neither code passes unchanged.
std::string user_auth_error(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("auth_required:")) {
    // 14 is the length of "auth_required:" with its colon, and 20 below that of
    // "auth_refresh_failed:"; each must change with its prefix.
    rest = text.substr(14);
  } else if (text.starts_with("auth_refresh_failed:")) {
    rest = text.substr(20);
  } else {
    return std::string(text);
  }
  rest = text::trim_unicode(rest);
  // A code with nothing after it is returned whole, so that the user does not get a blank message.
  return rest.empty() ? std::string(text) : std::string(rest);
}

}  // namespace node_lib::deviceauth
