// The refresh-token grant and load_fresh, the one way to a usable access token, with the one refresh
// per file under way and the sign-out that no refresh may undo.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/deviceauth/deviceauth.hpp"
#include "core/deviceauth/account_client.hpp"
#include "support/atomic_file.hpp"
#include "support/executor.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/trim.hpp"
#include "support/watch.hpp"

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
  // No redirect is followed: a 307 or 308 would post the refresh token or the device code again,
  // perhaps to another host or in clear text. A 3xx is an answer, and sign-in refuses it.
  options.max_redirects = 0;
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
  if (detail::is_redirect(*response)) {
    co_return Error("unexpected refresh response (" + status + "): " + detail::kRedirectRefused + ": " +
                    redact_secrets(*text, known));
  }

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

namespace {

using Outcome = std::optional<Result<TokenSet>>;

// Per file: the sign-outs so far and the refresh under way, if any. Entries stay (a few per process).
struct FileState {
  std::uint64_t sign_outs = 0;
  std::optional<async::WatchReceiver<Outcome>> flight;
  std::uint64_t flight_id = 0;
  std::size_t waiters = 0;
};

struct Registry {
  std::mutex m;
  std::map<std::string, FileState> files;
  std::uint64_t next_flight = 0;
  // Held across "not signed out since?" and the write or deletion that depends on it, so that a
  // refresh's save and a sign-out's deletion never interleave.
  std::mutex file_m;
};

// Never destroyed: a refresh on the blocking pool may still finish while static destructors run.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

std::uint64_t sign_outs_of(const std::string& key) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  return r.files[key].sign_outs;
}

Error signed_out() { return Error("auth_required: sign in with pellmark first"); }

// Counts a caller among the waiters of a file's refresh while it waits.
class Waiting {
 public:
  explicit Waiting(std::string key) : key_(std::move(key)) {}  // counted by the caller, under the lock
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    --r.files[key_].waiters;
  }

 private:
  std::string key_;
};

// Takes the flight out of the registry however the refresh task ends (done, or its frame destroyed
// with its executor); waiters then see the outcome, or the sender gone.
class FlightEntry {
 public:
  FlightEntry(std::string key, std::uint64_t id) : key_(std::move(key)), id_(id) {}
  FlightEntry(const FlightEntry&) = delete;
  FlightEntry& operator=(const FlightEntry&) = delete;
  ~FlightEntry() { end(); }
  void end() {
    if (ended_) return;
    ended_ = true;
    Registry& r = registry();
    std::lock_guard lock(r.m);
    FileState& file = r.files[key_];
    if (file.flight && file.flight_id == id_) file.flight.reset();
  }

 private:
  std::string key_;
  std::uint64_t id_;
  bool ended_ = false;
};

asio::awaitable<Result<TokenSet>> refresh_and_save(std::filesystem::path path, Result<AccountService> service,
                                                   std::string key, std::uint64_t sign_outs) {
  // Read again: another refresh may have finished between the caller's read and this one's start.
  auto reading = [path] { return load(path); };
  std::optional<TokenSet> saved = co_await async::run_blocking(std::move(reading));
  if (!saved) co_return signed_out();
  if (token_is_fresh(*saved)) co_return std::move(*saved);
  TokenSet copy = *saved;
  Result<TokenSet> fresh = co_await refresh(std::move(copy), std::move(service));
  if (!fresh) {
    auto resolving = [path, key, sign_outs, set = std::move(*saved),
                      message = fresh.error().message()]() -> Result<TokenSet> {
      std::lock_guard lock(registry().file_m);
      if (sign_outs_of(key) != sign_outs) return signed_out();
      return resolve_refresh_failure(path, set, message);
    };
    co_return co_await async::run_blocking(std::move(resolving));
  }
  auto saving = [path, key, sign_outs, set = *fresh]() -> Status {
    std::lock_guard lock(registry().file_m);
    // Signed out while the request was under way: the rotated sign-in must not come back.
    if (sign_outs_of(key) != sign_outs) return signed_out();
    return save(path, set);
  };
  Status written = co_await async::run_blocking(std::move(saving));
  if (!written) co_return std::move(written).error();
  co_return fresh;
}

asio::awaitable<void> run_refresh(std::filesystem::path path, Result<AccountService> service, std::string key,
                                  std::uint64_t id, std::uint64_t sign_outs, async::WatchSender<Outcome> done) {
  FlightEntry entry(key, id);
  auto refreshing = refresh_and_save(std::move(path), std::move(service), std::move(key), sign_outs);
  Result<TokenSet> outcome = co_await std::move(refreshing);
  // Out of the registry first: a caller that comes after the outcome reads the file afresh.
  entry.end();
  done.send(Outcome(std::move(outcome)));
}

}  // namespace

asio::awaitable<Result<TokenSet>> load_fresh(std::filesystem::path path, Result<AccountService> service) {
  auto reading = [path] { return load(path); };
  std::optional<TokenSet> saved = co_await async::run_blocking(std::move(reading));
  if (!saved) co_return signed_out();
  if (token_is_fresh(*saved)) co_return std::move(*saved);

  const async::Executor ex = co_await asio::this_coro::executor;
  const std::string key = key_of(path);
  std::optional<async::WatchReceiver<Outcome>> flight;
  std::optional<asio::awaitable<void>> task;
  {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    FileState& file = r.files[key];
    ++file.waiters;
    if (file.flight) {
      flight = *file.flight;
    } else {
      auto [tx, rx] = async::make_watch<Outcome>(std::nullopt);
      file.flight = rx;
      file.flight_id = ++r.next_flight;
      flight = std::move(rx);
      task.emplace(run_refresh(path, std::move(service), key, file.flight_id, file.sign_outs, std::move(tx)));
    }
  }
  Waiting waiting_guard(key);
  if (task) asio::co_spawn(ex, std::move(*task), asio::detached);
  auto has_outcome = [](const Outcome& o) { return o.has_value(); };
  auto waiting = flight->wait_for(has_outcome);
  std::optional<Outcome> outcome = co_await std::move(waiting);
  if (!outcome) co_return Error("auth_refresh_failed: the refresh ended before it finished; retry");
  co_return std::move(**outcome);
}

void forget(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard file_lock(r.file_m);
  {
    std::lock_guard lock(r.m);
    ++r.files[key_of(path)].sign_outs;
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // Also a save still under way: its temporary file holds the sign-in as well.
  atomic_file::remove_temporaries(path);
}

std::uint64_t sign_out_count(const std::filesystem::path& path) { return sign_outs_of(key_of(path)); }

std::size_t refresh_waiters(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  const FileState& file = r.files[key_of(path)];
  return file.flight ? file.waiters : 0;
}

asio::awaitable<Result<TokenSet>> load_fresh(std::filesystem::path path) {
  Result<AccountService> service = account_service();
  co_return co_await load_fresh(std::move(path), std::move(service));
}

}  // namespace node_lib::deviceauth
