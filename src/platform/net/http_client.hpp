// HTTP/1.1 client over TCP or TLS (http and https URLs only, read by support/url.hpp: the host the URL
// names after normalising is the host connected to and sent as Host; redirects resolve the same way).
//
// One request at a time per call; each request opens its own connection. A client carries the
// settings (time-outs, redirect policy, trusted roots) and may serve many requests, also at the same
// time. All coroutines run on the caller's executor; file work (reading a request body from a file,
// writing a response body into one) runs on the blocking pool. Response bodies are never decompressed and are
// read piece by piece, so a large body never sits whole in memory. Error texts name the origin
// (scheme, host, port) but never the path, query or any header value: bearer tokens stay out of them.
// A response owns its connection: like any I/O object it must go before the io_context it ran on.
#pragma once

#include "platform/files/read_only_file.hpp"
#include "platform/net/tls_roots.hpp"
#include "support/result.hpp"

#include "support/executor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace node_lib::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// "404 Not Found"; a code without a standard phrase reads "299 <unknown status code>".
std::string http_status_text(unsigned status);

struct HttpClientOptions {
  // From the start of connecting until the response body has been read completely. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Name resolution, TCP connect and TLS handshake. None: only the total time-out applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // After connecting: the longest a request or response may go without a byte moving either way
  // (a peer that stops reading the body, or never answers). None: only the total time-out applies.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Redirects followed per request; 0 hands every 3xx answer back unchanged.
  unsigned max_redirects = 10;
  // Only 307 and 308, which send the same method and body again, and never from https to http; every
  // other 3xx is handed back unchanged, and no credential (bearer token, Authorization, Cookie) goes
  // to any later hop.
  bool resend_redirects_only = false;
  TlsRoots roots;
};

// The redirect policy of the uploads that follow redirects (outputs, tool artifacts; graph uploads
// follow none): a 301, 302 or 303 would turn the upload into a GET whose answer is not the upload's,
// so only 307 and 308 are followed (at most 10), resending the body, never a credential, and never
// to plain http from https (what went out under TLS is not sent again in clear text). The other
// settings stay as given.
HttpClientOptions upload_redirects(HttpClientOptions options);

// A request body: none, text held in memory, or a file streamed from disk: named (opened, links
// followed, when the request is sent) or already open (what that descriptor reads is sent, from the
// file's start on every hop). A file's size is read when the request is sent.
struct HttpFileBody {
  std::filesystem::path path;
};
using HttpBody = std::variant<std::monostate, std::string, HttpFileBody, ReadOnlyFile>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given. Host is set by the client; Content-Length always carries the body's length, in the
  // place a caller's Content-Length holds (else after the other headers).
  std::vector<HttpHeader> headers;
  std::optional<std::string> bearer_token;  // sent as "Authorization: Bearer <token>"
  HttpBody body;
};

// How a body transfer into a file ended.
enum class BodyFault {
  none,
  transport,  // connection lost, malformed framing, time-out
  too_large,  // more bytes than allowed; the chunk that crossed the limit was not written
  file,       // the file could not be created or written
};

struct BodyToFile {
  std::uint64_t bytes = 0;  // body bytes received and written
  BodyFault fault = BodyFault::none;
  Error error;  // set when fault != none
  bool ok() const { return fault == BodyFault::none; }
};

// A body transfer that hashed the bytes as they streamed.
struct HashedBodyToFile {
  BodyToFile body;
  std::string sha256_hex;  // the SHA-256 of the bytes written; empty unless body.ok()
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  std::string status_text() const { return http_status_text(status()); }
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // The first value of a header (name matched case-insensitively), or none.
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<HttpHeader>& headers() const;
  // The declared Content-Length, or none.
  std::optional<std::uint64_t> content_length() const;
  // The URL that answered, after redirects.
  const std::string& url() const;

  // The next piece of the body (at most a few hundred KiB); empty once the body is complete. The view
  // stays valid until the next call. Honours the client's total time-out.
  async::Awaitable<Result<std::string_view>> read_some();

  // The whole body as text; fails when it is longer than max_bytes.
  async::Awaitable<Result<std::string>> read_text(std::uint64_t max_bytes = 64u << 20);

  // Streams the body into a file (created or truncated). When max_bytes is given, the transfer stops as
  // soon as the count passes it and the chunk that crossed it is not written. on_chunk, when set, sees
  // every chunk before it is written. Opening, writing and closing the file run on the blocking pool,
  // the next chunk being read while the last one is written: a slow disk never stalls the executor.
  async::Awaitable<BodyToFile> read_to_file(
      std::filesystem::path path, std::optional<std::uint64_t> max_bytes = std::nullopt,
      std::function<void(std::string_view)> on_chunk = {});
  // The same, hashing every chunk written (on the blocking pool, beside the write) instead of reading
  // the file again afterwards.
  async::Awaitable<HashedBodyToFile> read_to_file_hashed(
      std::filesystem::path path, std::optional<std::uint64_t> max_bytes = std::nullopt,
      std::function<void(std::string_view)> on_chunk = {});

  struct State;  // implementation

 private:
  async::Awaitable<HashedBodyToFile> body_to_file(std::filesystem::path path, std::optional<std::uint64_t> max_bytes,
                                                  std::function<void(std::string_view)> on_chunk, bool hash);
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and reads the response head, following redirects as the policy allows. Any status
  // is a response; only transport failures (and the time-out) are errors. Interim answers (100
  // Continue, 103 Early Hints) are skipped; 101 is an answer only to a request with an Upgrade header
  // and an error otherwise. Dropping the coroutine (for example by losing a race) stops the transfer.
  async::Awaitable<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace node_lib::platform
