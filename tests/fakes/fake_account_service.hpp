// A fake account service on 127.0.0.1 (plain http, port 0): handlers for the device authorization and
// token endpoints, every request recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/deviceauth/deviceauth.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/executor.hpp"

namespace node_test {

// A JSON reply.
ServerReply json_reply(unsigned status, std::string body);

// A handler that answers with `replies` in order and then repeats the last one. Thread-safe.
HttpHandler scripted(std::vector<ServerReply> replies);

// A reply the test holds back: each request is counted when it arrives and answered with `reply`
// only once `release` has been called (or after `limit`, so that a failing test cannot hang the
// server). Thread-safe; copies share the state.
class HeldReply {
 public:
  explicit HeldReply(ServerReply reply, std::chrono::milliseconds limit = std::chrono::seconds(30));
  HttpHandler handler() const;
  // Ends once `n` requests have arrived (bounded by the caller's deadline).
  node_lib::async::Awaitable<void> arrivals(std::size_t n) const;
  void release() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class FakeAccountService {
 public:
  FakeAccountService();

  // Set before the first request.
  void on_device_authorization(HttpHandler handler);
  void on_token(HttpHandler handler);
  // Token requests answered with `reply` once the test releases it.
  HeldReply hold_token(ServerReply reply);

  std::vector<RecordedRequest> device_requests() const;
  std::vector<RecordedRequest> token_requests() const;

  std::string base_url() const;
  // The service as the node's code takes it.
  node_lib::deviceauth::AccountService service() const;

 private:
  LoopbackHttpServer server_;
};

}  // namespace node_test
