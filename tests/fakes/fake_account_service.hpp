// A fake account service on 127.0.0.1 (plain http, port 0): handlers for the device authorization and
// token endpoints, every request recorded.
#pragma once

#include <string>
#include <vector>

#include "core/deviceauth/deviceauth.hpp"
#include "fakes/loopback_http_server.hpp"

namespace node_test {

// A JSON reply.
ServerReply json_reply(unsigned status, std::string body);

// A handler that answers with `replies` in order and then repeats the last one. Thread-safe.
HttpHandler scripted(std::vector<ServerReply> replies);

class FakeAccountService {
 public:
  FakeAccountService();

  // Set before the first request.
  void on_device_authorization(HttpHandler handler);
  void on_token(HttpHandler handler);

  std::vector<RecordedRequest> device_requests() const;
  std::vector<RecordedRequest> token_requests() const;

  std::string base_url() const;
  // The service as the node's code takes it.
  node_lib::deviceauth::AccountService service() const;

 private:
  LoopbackHttpServer server_;
};

}  // namespace node_test
