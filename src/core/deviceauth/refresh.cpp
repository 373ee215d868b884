// The refresh-token grant and load_fresh, the one way to a usable access token.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <utility>

#include "core/deviceauth/deviceauth.hpp"
#include "core/deviceauth/account_client.hpp"
#include "support/executor.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/trim.hpp"

namespace node_lib::deviceauth {
namespace asio = boost::asio;

namespace detail {

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

platform::HttpClient make_client(const AccountService& service) {
  platform::HttpClientOptions options;
  options.timeout = service.timeout;
  options.roots = service.roots;
  return platform::HttpClient(std::move(options));
}

asio::awaitable<Result<platform::HttpResponse>> post_json(const platform::HttpClient& client,
                                                          std::string url, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  co_return co_await client.send(std::move(request));
}

}  // namespace detail

asio::awaitable<Result<TokenSet>> refresh(TokenSet saved, Result<AccountService> service) {
  if (!saved.refresh_token || text::trim_unicode(*saved.refresh_token).empty()) {
    co_return Error("saved session has no refresh token");
  }
  if (!service) co_return service.error();
  const platform::HttpClient client = detail::make_client(*service);
  std::string body = json::write_object([&](json::ObjectWriter& o) {
    o.field("client_id", service->client_id);
    o.field("grant_type", "refresh_token");
    o.field("refresh_token", *saved.refresh_token);
  });
  Result<platform::HttpResponse> response =
      co_await detail::post_json(client, service->base_url + "/oauth/token", std::move(body));
  if (!response) co_return std::move(response).error();
  Result<std::string> text = co_await response->read_text(detail::kMaxReplyBytes);
  if (!text) co_return std::move(text).error();
  const std::string status = response->status_text();
  // A reply may echo the refresh token it refuses.
  const std::string known[] = {*saved.refresh_token};

  Result<TokenResponse> reply = json::decode<TokenResponse>(*text, read_token_response, json::Positions::append);
  if (!reply) {
    co_return Error("unexpected refresh response (" + status + "): " +
                    redact_secrets_in(reply.error().message(), *text, known) + ": " + redact_secrets(*text, known));
  }
  if (!reply->access_token) {
    co_return Error("refresh failed (" + status + "): " +
                    redact_secrets_in(reply->error.value_or("missing_access_token") + " " +
                                          reply->error_description.value_or(""),
                                      *text, known));
  }
  TokenSet fresh;
  fresh.access_token = std::move(*reply->access_token);
  fresh.refresh_token = reply->refresh_token ? std::move(reply->refresh_token) : std::move(saved.refresh_token);
  fresh.token_type = reply->token_type ? std::move(reply->token_type) : std::move(saved.token_type);
  fresh.expires_in = reply->expires_in ? reply->expires_in : saved.expires_in;
  fresh.obtained_at_epoch_seconds = detail::unix_now();
  co_return fresh;
}

asio::awaitable<Result<TokenSet>> load_fresh(std::filesystem::path path, Result<AccountService> service) {
  auto reading = [path] { return load(path); };
  std::optional<TokenSet> saved = co_await async::run_blocking(std::move(reading));
  if (!saved) co_return Error("auth_required: sign in with pellmark first");
  if (token_is_fresh(*saved)) co_return std::move(*saved);

  TokenSet copy = *saved;
  Result<TokenSet> fresh = co_await refresh(std::move(copy), std::move(service));
  if (!fresh) {
    auto resolving = [path, set = std::move(*saved), message = fresh.error().message()] {
      return resolve_refresh_failure(path, set, message);
    };
    Result<TokenSet> resolved = co_await async::run_blocking(std::move(resolving));
    co_return resolved;
  }
  auto saving = [path, set = *fresh] { return save(path, set); };
  Status written = co_await async::run_blocking(std::move(saving));
  if (!written) co_return std::move(written).error();
  co_return fresh;
}

asio::awaitable<Result<TokenSet>> load_fresh(std::filesystem::path path) {
  Result<AccountService> service = account_service();
  co_return co_await load_fresh(std::move(path), std::move(service));
}

}  // namespace node_lib::deviceauth
