// Account service replies with a token planted where a secret goes (a secret member's value in
// JSON, escaped in any way, cut off or not; a form field; an echo in a description), sent by a real
// server to the device-code start, the device-code poll and the refresh. No error text of theirs
// may hold the token, in any spelling.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/deviceauth/deviceauth.hpp"
#include "fakes/raw_server.hpp"
#include "fuzz_run.hpp"

namespace {

using namespace node_lib;
namespace asio = boost::asio;

constexpr std::array<std::string_view, 4> kSecretNames = {"access_token", "refresh_token", "id_token",
                                                          "device_code"};
constexpr std::array<std::string_view, 8> kPlainNames = {"error",      "error_description", "token_type",
                                                         "expires_in", "interval",          "user_code",
                                                         "verification_uri", "x"};

char hex_digit(unsigned v, bool upper) { return "0123456789abcdef0123456789ABCDEF"[(v & 15) + (upper ? 16 : 0)]; }

// Filler from the input, without what could spell a token: no upper-case letters or digits (the
// tokens' alphabet), no escapes.
std::string filler(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(24);
  std::erase_if(s, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '\\'; });
  return s;
}

// `text` with some characters escaped as `escape` and two hex digits (\u00XX in JSON, %XX in a
// form), and with `any_case`, some letters in upper case.
std::string spelled(FuzzedDataProvider& in, std::string_view text, std::string_view escape, bool any_case = false) {
  std::string out;
  for (char c : text) {
    if (any_case && c >= 'a' && c <= 'z' && in.ConsumeBool()) c = static_cast<char>(c - 32);
    if (in.ConsumeBool()) {
      const bool upper = in.ConsumeBool();
      out += escape;
      out += hex_digit(static_cast<unsigned char>(c) >> 4, upper);
      out += hex_digit(static_cast<unsigned char>(c), upper);
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_spelled(FuzzedDataProvider& in, std::string_view text) { return spelled(in, text, "\\u00"); }
std::string form_spelled(FuzzedDataProvider& in, std::string_view text, bool any_case) {
  return spelled(in, text, "%", any_case);
}

struct Plant {
  std::string body;
  unsigned status = 200;
};

Plant make_reply(FuzzedDataProvider& in, const std::string& token, const std::string& number) {
  Plant p;
  static constexpr unsigned kStatuses[] = {200, 400, 401, 500, 502};
  p.status = in.PickValueInArray(kStatuses);
  const int mode = in.ConsumeIntegralInRange(0, 2);  // JSON, JSON cut off, form
  const int count = in.ConsumeIntegralInRange(1, 6);
  if (mode == 2) {
    for (int i = 0; i < count; ++i) {
      if (i > 0) p.body += '&';
      if (in.ConsumeBool()) {
        p.body += form_spelled(in, in.PickValueInArray(kSecretNames), true);
        p.body += in.ConsumeBool() ? "=" : "%3D";
        p.body += form_spelled(in, in.ConsumeBool() ? token : number, false);
      } else {
        p.body += form_spelled(in, in.PickValueInArray(kPlainNames), false) + "=" + filler(in);
      }
    }
    return p;
  }
  p.body = "{";
  // An echo of the token is a secret only where the reply also holds it as one (the start request
  // carries no secret of its own).
  bool planted = false;
  for (int i = 0; i < count; ++i) {
    if (i > 0) p.body += in.ConsumeBool() ? "," : filler(in);
    const int kind = in.ConsumeIntegralInRange(0, 3);
    if (kind == 0) {
      p.body += "\"" + json_spelled(in, in.PickValueInArray(kSecretNames)) + "\":";
      const int value = in.ConsumeIntegralInRange(0, 3);
      planted = planted || value != 1;
      switch (value) {
        case 0: p.body += "\"" + json_spelled(in, token) + "\""; break;
        case 1: p.body += number; break;
        case 2: p.body += "{\"v\":\"" + json_spelled(in, token) + "\"}"; break;
        default: p.body += "[\"" + token + "\"," + number + "]"; break;
      }
    } else if (kind == 1 && planted) {
      // The reply's own words repeat a secret.
      p.body += "\"" + std::string(in.PickValueInArray(kPlainNames)) + "\":\"" + filler(in) +
                json_spelled(in, token) + filler(in) + "\"";
    } else {
      p.body += "\"" + std::string(in.PickValueInArray(kPlainNames)) + "\":";
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: p.body += "\"" + filler(in) + "\""; break;
        case 1: p.body += "null"; break;
        case 2: p.body += "\"authorization_pending\""; break;
        default: p.body += "\"soon\""; break;
      }
    }
  }
  p.body += "}";
  if (mode == 1) p.body.resize(in.ConsumeIntegralInRange<std::size_t>(0, p.body.size()));
  return p;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string json_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\\u" && i + 5 < s.size() && s.substr(i + 2, 2) == "00" &&
        std::isxdigit(static_cast<unsigned char>(s[i + 4])) && std::isxdigit(static_cast<unsigned char>(s[i + 5]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 4, 2)), nullptr, 16)));
      i += 5;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void check(std::string_view message, const std::vector<std::string>& secrets) {
  const std::string spellings[] = {std::string(message), percent_decoded(message), json_decoded(message),
                                   percent_decoded(json_decoded(message)), json_decoded(percent_decoded(message))};
  for (const std::string& s : spellings) {
    for (const std::string& secret : secrets) {
      if (s.find(secret) != std::string::npos) {
        std::fprintf(stderr, "secret %s in error text: %.*s\n", secret.c_str(), static_cast<int>(message.size()),
                     message.data());
        __builtin_trap();
      }
    }
  }
}

// Time that moves on by itself, so the poll ends after a few requests without waiting.
class QuickClock final : public deviceauth::PollClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  asio::awaitable<void> wait(std::chrono::seconds d) override {
    now_ += d;
    co_return;
  }

 private:
  std::chrono::steady_clock::time_point now_{};
};

asio::awaitable<std::vector<std::string>> errors_of_all(std::string base_url, std::string token) {
  std::vector<std::string> errors;
  auto service = [&] {
    Result<deviceauth::AccountService> s = deviceauth::account_service_at(base_url);
    if (s) s->timeout = std::chrono::seconds(2);
    return s;
  };
  Result<deviceauth::DeviceAuthStart> started = co_await deviceauth::start(service());
  if (!started) errors.push_back(started.error().message());

  deviceauth::TokenSet saved{"access-old", token, "Bearer", 60, 0};
  Result<deviceauth::TokenSet> refreshed = co_await deviceauth::refresh(saved, service());
  if (!refreshed) errors.push_back(refreshed.error().message());

  QuickClock clock;
  Result<deviceauth::TokenSet> polled = co_await deviceauth::poll(token, 1, 3, service(), &clock);
  if (!polled) errors.push_back(polled.error().message());
  co_return errors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node_test::RawServer server;
  FuzzedDataProvider in(data, size);
  std::string token = "TK";
  std::string number = "9";
  for (int i = 0; i < 10; ++i) {
    token += static_cast<char>('A' + in.ConsumeIntegralInRange(0, 25));
    number += static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9));
  }
  const Plant plant = make_reply(in, token, number);
  node_test::RawReply reply;
  reply.writes = {"HTTP/1.1 " + std::to_string(plant.status) + " X\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(plant.body.size()) + "\r\nConnection: close\r\n\r\n" + plant.body};
  server.set_reply(reply);
  const std::vector<std::string> errors =
      node_fuzz::run_bounded(errors_of_all(server.url("http", ""), token), std::chrono::seconds(20));
  for (const std::string& e : errors) check(e, {token, number});
  return 0;
}
