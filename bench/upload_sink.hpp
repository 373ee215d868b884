// A plain upload sink for the benchmarks: 127.0.0.1, port 0, optional TLS. One connection at a time:
// reads the request head, answers "100 Continue" when asked, swallows Content-Length bytes in large
// reads and answers 200 with the reply body ("ok" unless given). Runs on a thread of its own; the destructor stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace bench {

struct SinkTls {
  std::string cert_pem;
  std::string key_pem;
};

class UploadSink {
 public:
  explicit UploadSink(std::optional<SinkTls> tls = std::nullopt, std::string reply = "ok");
  ~UploadSink();
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  // "http://127.0.0.1:<port>/upload" (https with TLS).
  std::string url() const;
  // Body bytes taken by the last finished request.
  std::uint64_t last_body_bytes() const { return last_bytes_; }

  struct Tls;

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<Tls> tls_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> last_bytes_{0};
  std::thread thread_;
};

}  // namespace bench
