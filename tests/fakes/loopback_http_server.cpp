/*
 * Serves scripted HTTP replies to tests and records what was asked. Each connection carries one
 * request: serve() reads it in pieces, records it, looks up the handler for its path and writes
 * the reply by hand, so that lengths and framing can differ from the real body. The server's
 * thread and the callers share the handlers and the recordings under one mutex. The options are
 * set before the core starts its thread, and the core is stopped before anything else in Impl
 * goes.
 */
#include "fakes/loopback_http_server.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_core.hpp"
#include "support/sha256.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>

namespace node_test {

namespace http = boost::beast::http;
using namespace loopback;

ServerReply ServerReply::text(unsigned status, std::string body, std::string content_type) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

ServerReply ServerReply::silence() {
  ServerReply r;
  r.silent = true;
  return r;
}

ServerReply ServerReply::redirect(unsigned status, std::string location) {
  ServerReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct LoopbackHttpServer::Impl {
  ServerOptions options;
  mutable std::mutex mutex;
  std::map<std::string, HttpHandler> handlers;
  std::vector<RecordedRequest> requests;
  std::unique_ptr<ServerCore> core;

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    // Lifts Beast's default body limit, which would fail large uploads.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (ec) co_return;
    RecordedRequest rec;
    record_head(rec, parser.get());
    std::vector<char> chunk(256 * 1024);
    node_lib::Sha256 digest;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [rec_ec, m] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      // need_buffer only says that the chunk is full. The parser leaves the unused room in
      // body().size, so 1000 bytes read into the 262144 leave 261144 and `got` is 1000.
      if (rec_ec == http::error::need_buffer) rec_ec = {};
      if (rec_ec) co_return;
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (rec.body_matches_pattern) {
        rec.body_matches_pattern = matches_pattern(rec.body_size, std::string_view(chunk.data(), got));
      }
      // Only the first kKeptBodyBytes are kept. The kept body never grows past that limit, so the
      // subtraction cannot wrap; the size, the digest and the pattern check still cover every
      // byte.
      const std::size_t keep =
          std::min<std::uint64_t>(got, RecordedRequest::kKeptBodyBytes - rec.body.size());
      rec.body.append(chunk.data(), keep);
      rec.body_size += got;
      digest.update(std::string_view(chunk.data(), got));
    }
    rec.body_sha256 = digest.finish_hex();
    HttpHandler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so a client that has its reply also finds its request
      // here. The handler is copied and called after the lock is released, so it may itself call
      // on() or requests() without deadlock.
      requests.push_back(rec);
      if (auto it = handlers.find(rec.path); it != handlers.end()) handler = it->second;
    }
    ServerReply reply = handler ? handler(rec) : ServerReply::text(404, "no handler");
    if (reply.silent) {
      co_await sleep_for(std::chrono::hours(1));
      co_return;
    }
    if (reply.delay.count() > 0) co_await sleep_for(reply.delay);

    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    // insert() keeps repeated names as separate headers, while set() below replaces a Connection
    // header the handler gave.
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.set(http::field::connection, "close");
    const std::uint64_t size = reply.generated_size ? *reply.generated_size : reply.body.size();
    if (reply.chunked) {
      res.set(http::field::transfer_encoding, "chunked");
    } else {
      // declared_size wins over the real size, so a reply can promise more or fewer bytes than the
      // loop below sends.
      res.set(http::field::content_length, std::to_string(reply.declared_size.value_or(size)));
    }
    http::response_serializer<http::empty_body> sr{res};
    if (auto [wec, w] = co_await http::async_write_header(stream, sr, kUseTuple); wec) co_return;
    std::uint64_t sent = 0;
    while (sent < size) {
      std::string_view piece;
      if (reply.generated_size) {
        const std::size_t len = std::min<std::uint64_t>(chunk.size(), size - sent);
        fill_pattern(sent, std::span(chunk.data(), len));
        // Lays generated_head over the start of the generated body. With a head of 10 bytes, bytes
        // 0 to 9 come from it and the pattern goes on at byte 10, as if it had started at 0.
        if (sent < reply.generated_head.size()) {
          const std::size_t head = std::min<std::uint64_t>(len, reply.generated_head.size() - sent);
          std::copy_n(reply.generated_head.data() + sent, head, chunk.data());
        }
        piece = std::string_view(chunk.data(), len);
      } else {
        piece = std::string_view(reply.body).substr(sent, chunk.size());
      }
      std::string frame_head, frame_tail;
      if (reply.chunked) {
        char hex[32];
        // A full piece of 262144 bytes is framed as "40000\r\n", the bytes, then "\r\n". Without
        // chunking both frame strings stay empty and add nothing to the write.
        std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
        frame_head = hex;
        frame_tail = "\r\n";
      }
      std::array<asio::const_buffer, 3> bufs{asio::buffer(frame_head), asio::buffer(piece.data(), piece.size()),
                                             asio::buffer(frame_tail)};
      if (auto [wec, w] = co_await asio::async_write(stream, bufs, kUseTuple); wec) co_return;
      sent += piece.size();
    }
    if (reply.chunked) {
      if (auto [wec, w] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kUseTuple); wec) {
        co_return;
      }
    }
    if (reply.hold_open) {
      co_await sleep_for(std::chrono::hours(1));
      co_return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read everything before the socket goes.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    char sink[256];
    // Reads and drops input until the client closes or the deadline passes. The deadline is set
    // once, before the loop, so five seconds bound the whole wait and not each read.
    for (;;) {
      auto [rec_ec, m] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink), kUseTuple);
      if (rec_ec) break;
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->core = serve_with(impl_->options.tls, impl_.get());
}

LoopbackHttpServer::~LoopbackHttpServer() { impl_->core.reset(); }

void LoopbackHttpServer::on(std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::uint16_t LoopbackHttpServer::port() const { return impl_->core->port(); }

std::string LoopbackHttpServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace node_test
