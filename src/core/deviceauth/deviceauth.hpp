// Account sign-in: the OAuth 2.0 device authorization grant, the saved sign-in ("auth.json") and the
// refresh-token grant that keeps it fresh.
//
// Error texts that mean "the user must sign in again" begin with "auth_required:"; those that may pass
// when tried later begin with "auth_refresh_failed:". Callers branch on these prefixes and strip them
// for display with user_auth_error.
//
// Secrets: the saved sign-in is never logged, and every error text that quotes a reply body of the
// account service has the values of its token members replaced (redact_secrets). Everything that
// touches the account service runs on the caller's executor; the coroutines do their file work on the
// blocking pool, the plain functions block (small files).
#pragma once

#include "support/executor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/node_files.hpp"
#include "platform/files/config_dir.hpp"
#include "platform/net/tls_roots.hpp"
#include "support/env.hpp"
#include "support/json_read.hpp"
#include "support/result.hpp"

namespace node_lib::deviceauth {

// ---------------------------------------------------------------------------------------------------
// Records.

// The saved sign-in; also the key order of "auth.json".
struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> obtained_at_epoch_seconds;
  friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

// A reply of the token endpoint (refresh-token and device-code grants). Every field is optional.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// The reply to the device authorization request, defaults applied.
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 600;
};

// What "device_auth_start" hands to the page: the reply unchanged.
using DeviceAuthStart = DeviceCodeResponse;

json::Outcome read_token_set(json::Value v, TokenSet& out);
json::Outcome read_token_response(json::Value v, TokenResponse& out);
json::Outcome read_device_code_response(json::Value v, DeviceCodeResponse& out);

// "auth.json" text: pretty, all five keys, absent ones as null.
std::string write_token_set(const TokenSet& set);
// Compact, all six keys, "verification_uri_complete" null when absent.
std::string write_device_auth_start(const DeviceAuthStart& start);
// {"signed_in":true} / {"signed_in":false}
std::string write_auth_status(bool signed_in);

// ---------------------------------------------------------------------------------------------------
// The account service.

inline constexpr std::string_view kDefaultAccountUrl = "https://accounts.ostrel.example";
inline constexpr std::string_view kDefaultClientId = "ostrel-node";
// Overrides the account service's base URL (tests, self-hosted setups).
inline constexpr std::string_view kAccountUrlVariable = "OSTREL_ACCOUNT_URL";

inline constexpr std::chrono::seconds kRequestTimeout{20};

struct AccountService {
  std::string base_url;  // "/oauth/..." is appended directly
  std::string client_id{kDefaultClientId};
  platform::TlsRoots roots;
  std::chrono::milliseconds timeout = kRequestTimeout;  // per request, connect to end of body
};

// An account service at `base_url`: https, or plain http for a loopback host only; trailing "/" are
// dropped. `label` names the setting in the error text.
Result<AccountService> account_service_at(std::string_view base_url,
                                          std::string_view label = kAccountUrlVariable);
// The built-in service, or the one OSTREL_ACCOUNT_URL names in `env` when it is set and not empty.
Result<AccountService> account_service(const env::Env& env = env::Env::process());

// ---------------------------------------------------------------------------------------------------
// The saved sign-in.

// The saved sign-in, or none when the file is missing, unreadable or not a valid TokenSet.
std::optional<TokenSet> load(const std::filesystem::path& path);
// Writes the set atomically through a temporary sibling created with mode 0600.
Status save(const std::filesystem::path& path, const TokenSet& set);

// Whether the access token is valid for more than the next 60 seconds: the JWT payload's "exp" when
// it has one, else obtained_at + expires_in, else always fresh.
bool token_is_fresh(const TokenSet& set);
// The same at the given Unix time (seconds).
bool token_is_fresh_at(const TokenSet& set, std::uint64_t now);

// The expiry a JSON Web Token states in its payload's "exp", or none.
std::optional<std::uint64_t> token_expiry(std::string_view access_token);

// The saved sign-in, refreshed and re-saved when it is due. Every user of the sign-in goes through it.
// At most one refresh of a file is under way in the process: a caller that finds the set stale while
// another refresh of it runs waits for that refresh's outcome and takes it. The refresh runs as a task
// of its own on the first caller's executor, so a caller that stops waiting (cancelled) neither cuts
// it short nor loses its rotated sign-in.
async::Awaitable<Result<TokenSet>> load_fresh(std::filesystem::path path,
                                                    Result<AccountService> service);
async::Awaitable<Result<TokenSet>> load_fresh(std::filesystem::path path);

// Signs out of the sign-in saved at `path` for good: deletes the file (and a save's temporaries; a
// missing file is no failure) and makes every refresh of it still under way drop its result instead
// of writing it. Blocks (file work).
void forget(const std::filesystem::path& path);

// How many times the sign-in at `path` has been forgotten in this process; a work that began under
// one count and sees another has been overtaken by a sign-out and drops its result.
std::uint64_t sign_out_count(const std::filesystem::path& path);

// Callers waiting for the refresh of `path` under way; 0 when none runs. Shows when a caller has
// joined a refresh.
std::size_t refresh_waiters(const std::filesystem::path& path);

// The refresh-token grant; does not write the file.
async::Awaitable<Result<TokenSet>> refresh(TokenSet saved, Result<AccountService> service);

// Classifies the failed refresh of `set` (whose message is `message`): a refusal deletes the saved
// sign-in unless another process has rotated it meanwhile; anything else is "auth_refresh_failed:".
Result<TokenSet> resolve_refresh_failure(const std::filesystem::path& path, const TokenSet& set,
                                         std::string_view message);

// Display form of a sign-in error: without its "auth_required:" / "auth_refresh_failed:" prefix,
// trimmed, unless nothing would remain.
std::string user_auth_error(std::string_view text);

// The secrets of a reply are the values of its members named "access_token", "refresh_token",
// "id_token" and "device_code". In a reply that reads as JSON they are found in the parsed reply
// (names unescaped, at any depth); in any other text, after each of those names (in any case, also
// %XX- or \u-escaped), an optional quote, "=" or ":", whatever value follows. Every error text that
// quotes a reply, or a part of one, goes through one of these two.

// `text`, a reply, with its secrets replaced by "[redacted]", and so every other occurrence of
// them and of the `known` secrets (those the request carried); everything else unchanged.
std::string redact_secrets(std::string_view text, std::span<const std::string> known = {});

// `message`, a text made from `reply` (a reader's fault, the reply's own error description), with
// the secrets of `reply` and the `known` ones replaced by "[redacted]". A secret shorter than six
// bytes is replaced only where the message quotes it whole (in backticks or double quotes).
std::string redact_secrets_in(std::string_view message, std::string_view reply,
                              std::span<const std::string> known = {});

// ---------------------------------------------------------------------------------------------------
// Device authorization.

// Time as the device-code poll sees it. The default is the steady clock and a timer; tests pass their
// own to record the waits and to move time on without sleeping.
class PollClock {
 public:
  virtual ~PollClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual async::Awaitable<void> wait(std::chrono::seconds duration) = 0;
};

// The device authorization request.
async::Awaitable<Result<DeviceAuthStart>> start(Result<AccountService> service);

// Polls the token endpoint until the user approves, refuses, or the code expires; does not write the
// file. `clock` null: the real clock.
async::Awaitable<Result<TokenSet>> poll(std::string device_code, std::uint64_t interval,
                                              std::uint64_t lifetime, Result<AccountService> service,
                                              PollClock* clock = nullptr);

// ---------------------------------------------------------------------------------------------------
// Command bodies. Errors are the texts the page shows.

// "device_auth_start": the DeviceAuthStart as compact JSON.
async::Awaitable<Result<std::string>> device_auth_start(Result<AccountService> service);

// "device_auth_poll": polls, then saves the approved sign-in as "auth.json" in `dirs`, resolved only
// once the user has approved.
async::Awaitable<Status> device_auth_poll(platform::ConfigDir dirs, std::string device_code,
                                                std::uint64_t interval, std::uint64_t expires_in,
                                                Result<AccountService> service,
                                                PollClock* clock = nullptr);

// "auth_status": whether a usable sign-in is saved; deletes a stale one that cannot be refreshed.
// Makes no request.
bool auth_status(const node_files::NodeFiles& files);

}  // namespace node_lib::deviceauth
