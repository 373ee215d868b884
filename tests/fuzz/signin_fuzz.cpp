// Outside text met during sign-in and relay requests: account service replies (also quoted in error
// texts after redaction), access token payloads, relay URLs and the relay's activity list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/deviceauth/deviceauth.hpp"
#include "core/relay_http.hpp"
#include "support/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string redacted = deviceauth::redact_secrets(text);
  if (deviceauth::redact_secrets(redacted) != redacted) __builtin_trap();  // nothing left to redact

  (void)deviceauth::token_expiry(text);
  (void)json::decode<deviceauth::TokenResponse>(text, deviceauth::read_token_response, json::Positions::append);
  (void)json::decode<deviceauth::DeviceCodeResponse>(text, deviceauth::read_device_code_response,
                                                     json::Positions::append);
  if (auto set = json::decode<deviceauth::TokenSet>(text, deviceauth::read_token_set, json::Positions::omit)) {
    (void)deviceauth::token_is_fresh_at(*set, 1'700'000'000);
    auto again = json::decode<deviceauth::TokenSet>(deviceauth::write_token_set(*set), deviceauth::read_token_set,
                                                    json::Positions::omit);
    if (!again || !(*again == *set)) __builtin_trap();  // the file round-trips
  }
  if (auto snapshot = json::decode<relay_http::FleetSnapshot>(text, relay_http::read_fleet_snapshot,
                                                              json::Positions::omit)) {
    for (const auto& a : snapshot->activity) (void)relay_http::to_activity_item(a);
  }
  (void)relay_http::relay_http_url(text, "/api/fleet");
  (void)deviceauth::account_service_at(text);
  (void)deviceauth::user_auth_error(text);
  return 0;
}
