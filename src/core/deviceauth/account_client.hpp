// Internals shared by the deviceauth translation units.
#pragma once

#include "support/executor.hpp"

#include <cstdint>
#include <string>

#include "core/deviceauth/deviceauth.hpp"
#include "platform/net/http_client.hpp"
#include "support/result.hpp"

namespace node_lib::deviceauth::detail {

// Token replies are a few hundred bytes; a larger body is refused rather than held.
inline constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_now();

// The account service's client: its time-out and roots, and no redirect followed.
platform::HttpClient make_client(const AccountService& service);

// A 3xx answer: never followed, and never taken as the service's answer.
inline bool is_redirect(const platform::HttpResponse& response) {
  return response.status() >= 300 && response.status() <= 399;
}
inline constexpr char kRedirectRefused[] = "redirects are not followed";

// POSTs `body` (compact JSON, no authorization) to the service's base URL + `path`.
async::Awaitable<Result<platform::HttpResponse>> post_json(const platform::HttpClient& client,
                                                                 std::string url, std::string body);

}  // namespace node_lib::deviceauth::detail
