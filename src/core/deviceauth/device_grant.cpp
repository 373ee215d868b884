// The device authorization grant: the start request, the polling loop and the two command bodies.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/deviceauth/deviceauth.hpp"
#include "core/deviceauth/account_client.hpp"
#include "support/executor.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace node_lib::deviceauth {
namespace asio = boost::asio;
namespace {

// Keeps absurd intervals and lifetimes from overflowing the clock (about 31 years).
constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
// Added again on each "slow_down" reply, so the increases accumulate for the rest of the poll.
constexpr std::uint64_t kSlowDownSeconds = 5;

// The minimum is taken before the cast: a count above the signed 64-bit range would otherwise turn
// negative and put a deadline in the past.
std::chrono::seconds clamp_seconds(std::uint64_t s) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMaxSeconds)));
}

// The clock poll uses when its caller passes none. It is monotonic, so setting the system time
// neither shortens nor extends a running sign-in.
class SteadyClock final : public PollClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait(std::chrono::seconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple delivers the timer's error as a value, which is dropped here: a cancelled timer
    // ends the wait early instead of throwing out of the polling loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

// Takes the service as a Result so that a refused account URL comes back as this coroutine's own
// error, before any request is made.
asio::awaitable<Result<DeviceAuthStart>> start(Result<AccountService> service) {
  if (!service) co_return service.error();
  const platform::HttpClient client = detail::make_client(*service);
  std::string body = json::write_object([&](json::ObjectWriter& o) {
    o.field("client_id", service->client_id);
    o.field("scope", "openid profile email offline_access");
  });
  Result<platform::HttpResponse> response = co_await detail::post_json(
      client, service->base_url + "/oauth/device_authorization", std::move(body));
  if (!response) co_return std::move(response).error();
  Result<std::string> text = co_await response->read_text(detail::kMaxReplyBytes);
  if (!text) co_return std::move(text).error();
  // The body has been read before the status is judged, so that the error can quote the service's
  // explanation, redacted.
  if (!response->is_success()) {
    co_return Error("device_authorization failed (" + response->status_text() + "): " + redact_secrets(*text));
  }
  Result<DeviceCodeResponse> reply =
      json::decode<DeviceCodeResponse>(*text, read_device_code_response, json::Positions::append);
  if (!reply) {
    co_return Error("unexpected device_authorization response: " + redact_secrets_in(reply.error().message(), *text) +
                    ": " + redact_secrets(*text));
  }
  co_return std::move(reply).value();
}

// Ends with a token set, the deadline, or the first failure that is not a "keep waiting" reply. A
// failed request is not retried: it ends the poll.
asio::awaitable<Result<TokenSet>> poll(std::string device_code, std::uint64_t interval, std::uint64_t lifetime,
                                       Result<AccountService> service, PollClock* clock) {
  SteadyClock steady;
  // The fallback clock lives in the coroutine frame and so survives every suspension. A clock
  // passed in must outlive the whole poll.
  if (clock == nullptr) clock = &steady;
  // An interval of 0 becomes 1 second, which keeps the loop from sending requests without a pause.
  std::chrono::seconds wait = clamp_seconds(std::max<std::uint64_t>(interval, 1));
  // Counted from this call, and tested only before each wait. With interval 5 and lifetime 12,
  // ignoring request time, requests go out at 5, 10 and 15 seconds, and the test at 15 ends the
  // poll.
  const auto deadline = clock->now() + clamp_seconds(std::max<std::uint64_t>(lifetime, 1));
  if (!service) co_return service.error();
  const platform::HttpClient client = detail::make_client(*service);
  const std::string url = service->base_url + "/oauth/token";

  for (;;) {
    if (clock->now() >= deadline) co_return Error("device code expired before it was approved");
    // The wait comes first, also before the first request: the user has only just seen the code.
    co_await clock->wait(wait);

    // Built anew in each round because post_json takes the string by move.
    std::string body = json::write_object([&](json::ObjectWriter& o) {
      o.field("client_id", service->client_id);
      o.field("device_code", device_code);
      o.field("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    });
    Result<platform::HttpResponse> response = co_await detail::post_json(client, url, std::move(body));
    if (!response) co_return std::move(response).error();
    Result<std::string> text = co_await response->read_text(detail::kMaxReplyBytes);
    if (!text) co_return Error("unexpected token response: " + text.error().message());
    // Tested before decoding, so that a redirect whose body happens to hold a token is not
    // accepted as a sign-in.
    if (detail::is_redirect(*response)) {
      co_return Error(std::string("unexpected token response: ") + detail::kRedirectRefused + " (" +
                      response->status_text() + ")");
    }
    // No other status is tested here: a pending approval is itself reported as an OAuth error
    // reply, so the body's fields decide. The decoder's message is withheld, as the body may
    // contain tokens.
    Result<TokenResponse> reply = json::decode<TokenResponse>(*text, read_token_response, json::Positions::omit);
    if (!reply) co_return Error("unexpected token response: error decoding response body");

    // A token wins even if the same reply also carries an error.
    if (reply->access_token) {
      TokenSet set;
      set.access_token = std::move(*reply->access_token);
      set.refresh_token = std::move(reply->refresh_token);
      set.token_type = std::move(reply->token_type);
      set.expires_in = reply->expires_in;
      // The local time of receipt; together with expires_in it gives the expiry when the token
      // does not state one itself.
      set.obtained_at_epoch_seconds = detail::unix_now();
      co_return set;
    }
    if (!reply->error) {
      co_return Error("token endpoint returned " + response->status_text() + " with neither a token nor an error");
    }
    // Two "slow_down" replies take a wait of 5 seconds to 10 and then 15, up to the clamp.
    // "authorization_pending" leaves the wait as it is and goes round again.
    if (*reply->error == "slow_down") {
      wait = std::min(wait + std::chrono::seconds(kSlowDownSeconds), clamp_seconds(kMaxSeconds));
    } else if (*reply->error != "authorization_pending") {
      // The reply's own words may repeat the device code or a token.
      const std::string known[] = {device_code};
      co_return Error("device authorization failed: " +
                      redact_secrets_in(*reply->error + " " + reply->error_description.value_or(""), *text, known));
    }
  }
}

// The JSON includes the device code, interval and lifetime, which the caller hands back to
// device_auth_poll.
asio::awaitable<Result<std::string>> device_auth_start(Result<AccountService> service) {
  Result<DeviceAuthStart> started = co_await start(std::move(service));
  if (!started) co_return std::move(started).error();
  co_return write_device_auth_start(*started);
}

// Returns only a status: the tokens go to the sign-in file and are not handed to the caller.
asio::awaitable<Status> device_auth_poll(platform::ConfigDir dirs, std::string device_code, std::uint64_t interval,
                                         std::uint64_t expires_in, Result<AccountService> service,
                                         PollClock* clock) {
  Result<TokenSet> approved =
      co_await poll(std::move(device_code), interval, expires_in, std::move(service), clock);
  if (!approved) co_return std::move(approved).error();
  // Resolved only now: a directory problem must not keep the user from approving.
  const node_files::NodeFiles files(dirs);
  Result<std::filesystem::path> path = files.sign_in();
  if (!path) co_return std::move(path).error();
  // The path and tokens are moved into the closure, so the blocking job owns all it uses and
  // refers to nothing in this coroutine.
  auto saving = [file = std::move(*path), set = std::move(*approved)] { return save(file, set); };
  // A failed save fails the command although the user has approved; the tokens are then lost and
  // the sign-in has to start over.
  Status saved = co_await async::run_blocking(std::move(saving));
  co_return saved;
}

}  // namespace node_lib::deviceauth
