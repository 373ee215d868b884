// One table of redirecting upload hosts for every kind of upload: 301, 302 and 303 must fail the upload
// with their status; 307 and 308 must send the same request (method and body, no credential) to where
// they point, on the same host or another one, for an upload that follows redirects, and fail with
// their status for one that follows none. An upload under TLS is never sent on to plain http: such a
// redirect fails with its status and the plain host receives nothing.
#pragma once

#include "fakes/loopback_http_server.hpp"

#include <functional>
#include <optional>
#include <string>

namespace node_test {

struct UploadRedirectKind {
  // The path an upload below a base appends ("/artifacts/f"; empty when the base is the whole URL).
  std::string tail;
  // What the host the redirect points to answers.
  ServerReply landed;
  // Runs one upload against `base`; none on success, else the error text.
  std::function<std::optional<std::string>(const std::string& base)> upload;
  // The error text of an upload answered with this (unfollowed) redirect status.
  std::function<std::string(unsigned status)> refused;
  ServerOptions hosts;  // both hosts are served alike (TLS or not)
  // Whether 307 and 308 are followed at all.
  bool follows = true;
};

// Records test failures for every case that goes otherwise.
void expect_upload_redirects(const UploadRedirectKind& kind);

}  // namespace node_test
