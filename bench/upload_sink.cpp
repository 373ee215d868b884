/*
 * Runs a small HTTP/1.1 server over loopback TCP that counts and discards request bodies, so a
 * client's upload can be measured against it. The constructor loads the optional TLS identity,
 * binds a port and starts a thread; that thread accepts one connection at a time and handles a
 * single request on it. Plain and TLS sockets go through one wrapper, so the request code is the
 * same for both. The stop flag and the byte count are atomics, as the owner and the thread share
 * them.
 */
#include "bench/upload_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

struct UploadSink::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "upload sink: %s\n", what);
  std::abort();
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Takes ownership of the descriptor. With a context, the TLS handshake runs here, and its
  // failure shows only through ok(), so check that before reading.
  Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx == nullptr) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) ok_ = false;
  }
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // End of stream, timeout and error all come back as -1. The TLS length is capped at 1 GiB
  // because SSL_read takes an int.
  long read(char* p, std::size_t n) {
    if (ssl_ != nullptr) {
      const int got = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return got > 0 ? got : -1;
    }
    const ssize_t got = ::recv(fd_, p, n, 0);
    return got > 0 ? static_cast<long>(got) : -1;
  }
  bool write(std::string_view s) {
    while (!s.empty()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into a failed send instead of a SIGPIPE.
      const long put = ssl_ != nullptr ? SSL_write(ssl_, s.data(), static_cast<int>(s.size()))
                                       : static_cast<long>(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
      if (put <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

UploadSink::UploadSink(std::optional<SinkTls> tls, std::string reply) : reply_(std::move(reply)) {
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    BIO* key = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    if (x == nullptr || k == nullptr || SSL_CTX_use_certificate(tls_->ctx, x) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx, k) != 1) {
      fail("bad TLS identity");
    }
    // The context holds its own references to the certificate and key, so these can be released.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
    fail("cannot listen on 127.0.0.1");
  }
  // Binding to port 0 let the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listener and the TLS context at once.
  thread_ = std::thread([this] { serve(); });
}

UploadSink::~UploadSink() {
  // The thread must be joined before the listener closes, as it still polls that descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string UploadSink::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/upload";
}

void UploadSink::serve() {
  std::vector<char> buf(256 * 1024);
  while (!stop_) {
    // The 100 ms timeout bounds how long an idle thread takes to notice the stop flag.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A stuck client must not keep the sink (and so the benchmark) forever.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The receive timeout is already set, so it covers the handshake too. Each early continue
    // below closes the connection through the destructor.
    Conn conn(fd, tls_ ? tls_->ctx : nullptr);
    if (!conn.ok()) continue;
    std::string head;
    std::size_t end = std::string::npos;
    while (end == std::string::npos && head.size() < (64u << 10)) {
      const long got = conn.read(buf.data(), buf.size());
      if (got <= 0) break;
      head.append(buf.data(), static_cast<std::size_t>(got));
      end = head.find("\r\n\r\n");
    }
    if (end == std::string::npos) continue;
    const std::string fields = lower(head.substr(0, end));
    std::uint64_t length = 0;
    if (auto at = fields.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the matched text, CRLF and colon included; strtoull skips the blanks
      // after it. Without the header the length stays 0.
      length = std::strtoull(fields.c_str() + at + 17, nullptr, 10);
    }
    if (fields.find("\r\nexpect: 100-continue") != std::string::npos) conn.write("HTTP/1.1 100 Continue\r\n\r\n");
    // Reads can run past the blank line: with 1000 bytes read and the blank line at 196, 800
    // already belong to the body.
    std::uint64_t taken = head.size() - (end + 4);
    while (taken < length) {
      const long got = conn.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - taken)));
      if (got <= 0) break;
      taken += static_cast<std::uint64_t>(got);
    }
    // Stored before the reply, so a client that has its answer sees its own count.
    last_bytes_ = taken;
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_.size()) +
               "\r\nConnection: close\r\n\r\n" + reply_);
  }
}

}  // namespace bench
