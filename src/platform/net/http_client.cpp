#include "platform/net/http_client.hpp"

#include "platform/fd.hpp"
#include "platform/files/file_send.hpp"
#include "platform/net/net_detail.hpp"
#include "support/sha256.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <variant>

namespace node_lib::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Clock;
using detail::Endpoint;
using beast::iequals;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Large enough that per-chunk costs vanish, small enough to be irrelevant next to any body.
constexpr std::size_t kChunkSize = 256 * 1024;
// A body piece read on the executor and sent through TLS: small enough to stay in the processor's
// cache between the read and the encryption.
constexpr std::size_t kCachedPiece = 64 * 1024;
// The most one kernel send of a file's pages is asked to move; a full socket ends it sooner.
constexpr std::size_t kSendPiece = 2 * 1024 * 1024;
// Bytes held while a head, a chunk-size line or a trailer is parsed; a peer that never ends one is
// refused here instead of filling memory.
constexpr std::size_t kMaxBuffered = 1 << 20;
// Interim answers (100 Continue, 103 Early Hints) accepted before the real one.
constexpr unsigned kMaxInterim = 32;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string errno_text(const std::string& what, const std::filesystem::path& path, int error = errno) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

using Buffer = std::shared_ptr<std::vector<char>>;

// One file operation's outcome on the blocking pool: bytes moved, or the errno it failed with.
struct FileStep {
  std::uint64_t bytes = 0;
  int error = 0;
};

// Reads up to `want` bytes from `offset` into `buf`; 0 bytes means the file ended early. Blocking.
FileStep read_piece_of(const ReadOnlyFile& file, std::vector<char>& buf, std::size_t want, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(file.fd(), buf.data(), want, static_cast<off_t>(offset));
    if (got >= 0) return FileStep{static_cast<std::uint64_t>(got), 0};
    if (errno != EINTR) return FileStep{0, errno};
  }
}

// Writes all of `bytes`. Blocking.
FileStep write_all_of(const Fd& file, std::string_view bytes) {
  FileStep out;
  while (!bytes.empty()) {
    const ssize_t put = ::write(file.fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return FileStep{out.bytes, errno};
    bytes.remove_prefix(static_cast<std::size_t>(put));
    out.bytes += static_cast<std::uint64_t>(put);
  }
  return out;
}

// The file a request body is read from, with its size. Blocking.
struct BodyFile {
  ReadOnlyFile file;
  std::uint64_t size = 0;
};

Result<BodyFile> body_file_of(const HttpBody& body) {
  Result<ReadOnlyFile> file = std::holds_alternative<ReadOnlyFile>(body)
                                  ? Result<ReadOnlyFile>(std::get<ReadOnlyFile>(body))
                                  : ReadOnlyFile::open(std::get<HttpFileBody>(body).path);
  if (!file) return std::move(file).error();
  Result<std::uint64_t> size = file->size();
  if (!size) return std::move(size).error();
  return BodyFile{std::move(*file), *size};
}

// Bounds a long send without a timer set per write (a TLS body goes out one 16 KiB record per socket
// write): a write only notes when it began, and the timer, re-armed only when it fires, cancels the
// connection once a write has moved nothing for the idle time or the total time-out has passed. Time
// between writes (a read of the body) does not count as idle.
class SendWatch {
 public:
  SendWatch(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline,
            std::optional<std::chrono::milliseconds> idle)
      : shared_(std::make_shared<Shared>(stream, deadline, idle)) {
    shared_->started = Clock::now();
    wait(shared_);
  }
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;
  ~SendWatch() {
    shared_->done = true;
    shared_->timer.cancel();
  }

  void begin() {
    shared_->started = Clock::now();
    shared_->writing = true;
  }
  void end() { shared_->writing = false; }
  bool fired() const { return shared_->fired; }

 private:
  struct Shared {
    Shared(beast::tcp_stream& s, std::optional<Clock::time_point> d, std::optional<std::chrono::milliseconds> i)
        : stream(s), timer(s.get_executor()), deadline(d), idle(i) {}
    beast::tcp_stream& stream;
    asio::steady_timer timer;
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::milliseconds> idle;
    Clock::time_point started;
    bool writing = false;
    bool fired = false;
    bool done = false;
  };

  // The handler keeps the shared state alive; once the watch is gone it touches nothing else.
  static void wait(const std::shared_ptr<Shared>& shared) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next = shared->deadline;
    if (shared->idle) next = detail::earliest(next, (shared->writing ? shared->started : now) + *shared->idle);
    if (!next) return;
    if (shared->deadline && now >= *shared->deadline) {
      fire(*shared);
      return;
    }
    if (shared->idle && shared->writing && now - shared->started >= *shared->idle) {
      fire(*shared);
      return;
    }
    shared->timer.expires_at(*next);
    shared->timer.async_wait([shared](const boost::system::error_code& ec) {
      if (ec || shared->done) return;
      wait(shared);
    });
  }

  static void fire(Shared& shared) {
    shared.fired = true;
    beast::error_code ignored;
    shared.stream.socket().cancel(ignored);
  }

  std::shared_ptr<Shared> shared_;
};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string http_status_text(unsigned status) {
  std::string out = std::to_string(status);
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out += ' ';
  if (reason == "<unknown-status>" || reason.empty()) {
    out += "<unknown status code>";
  } else {
    out.append(reason.data(), reason.size());
  }
  return out;
}

struct HttpResponse::State {
  Endpoint endpoint;
  std::string url;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> idle;
  std::shared_ptr<asio::ssl::context> tls_context;
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  beast::flat_buffer buffer{kMaxBuffered};
  // A fresh parser per response head: interim heads come before the real one.
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::vector<char> chunk;
  std::vector<HttpHeader> headers;
  unsigned status = 0;
  bool body_done = false;
  // A body whose end is known without the parser (a length, or the connection's end) is read straight
  // into `chunk` in large reads: the parser reads through `buffer` a few hundred bytes at a time.
  bool direct = false;
  std::optional<std::uint64_t> body_left;  // direct: bytes still to come; none: until the peer closes
  bool non_blocking = false;  // the socket's own reads return at once rather than wait

  beast::tcp_stream& lowest() {
    if (auto* tls = std::get_if<TlsStream>(&stream)) return beast::get_lowest_layer(*tls);
    return std::get<PlainStream>(stream);
  }

  std::string timeout_text() const { return "request to " + endpoint.origin() + " timed out"; }

  // Before each transfer step: a step that moves nothing for the idle time ends like the total
  // time-out, which stays the outer bound.
  void arm() {
    if (idle) detail::set_expiry(lowest(), detail::earliest(deadline, Clock::now() + *idle));
  }

  std::string io_error(const char* what, const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return timeout_text();
    return what + (" " + endpoint.origin()) + ": " + ec.message();
  }

  template <typename Stream>
  asio::awaitable<Status> write_all(Stream& s, const char* data, std::size_t size) {
    if (!idle) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(data, size), kUseTuple);
      (void)n;
      if (ec) co_return make_error(io_error("error sending request to", ec));
      co_return Status{};
    }
    // Piece by piece, so that a slow but moving peer never counts as idle.
    while (size > 0) {
      arm();
      auto [ec, n] = co_await s.async_write_some(asio::buffer(data, size), kUseTuple);
      if (ec) co_return make_error(io_error("error sending request to", ec));
      data += n;
      size -= n;
    }
    co_return Status{};
  }

  // write_all under a watch instead of the stream's expiry.
  template <typename Stream>
  asio::awaitable<Status> write_watched(Stream& s, SendWatch& watch, const char* data, std::size_t size) {
    if (watch.fired()) co_return make_error(timeout_text());
    // Asked before every single write, so each one has the idle time from its own start.
    auto each_write = [&watch](const beast::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      watch.begin();
      return kCachedPiece;
    };
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data, size), each_write, kUseTuple);
    (void)n;
    watch.end();
    if (watch.fired()) co_return make_error(timeout_text());
    if (ec) co_return make_error(io_error("error sending request to", ec));
    co_return Status{};
  }

  // The longest the next send may wait for room: the idle time from now, within the total time-out.
  std::optional<Clock::time_point> step_deadline() const {
    return idle ? detail::earliest(deadline, Clock::now() + *idle) : deadline;
  }

  // Sends the file's first `size` bytes, each piece from where the last one ended (the descriptor's
  // own position is never used, so every hop sends the file from its start). A piece is read on this
  // thread only when its pages are in memory; one that would wait for the disk is read on the blocking
  // pool, so a slow disk never stalls the executor. Over plain TCP the kernel sends cached pages itself,
  // without a copy through the program; over TLS a small piece is read and encrypted while it is still
  // in the processor's cache. A file that ends early is an error.
  template <typename Stream>
  asio::awaitable<Status> send_file(Stream& s, ReadOnlyFile file, std::uint64_t size) {
    const std::filesystem::path& path = file.path();
    auto shrank = [&] {
      return make_error("request body file " + path.string() + " shrank while it was sent");
    };
    bool zero_copy = std::is_same_v<Stream, PlainStream>;
    // Over TLS one watch bounds the whole body in place of the stream's own timer per write.
    std::optional<SendWatch> watch;
    if (!std::is_same_v<Stream, PlainStream> && (idle || deadline)) {
      detail::set_expiry(lowest(), std::nullopt);
      watch.emplace(lowest(), deadline, idle);
    }
    std::vector<char> cached_piece;
    Buffer pool_piece;
    std::uint64_t sent = 0;
    while (sent < size) {
      const std::uint64_t left = size - sent;
      if (zero_copy) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendPiece));
        if (file_range_cached(file.fd(), sent, want)) {
          if (!non_blocking) {
            beast::error_code ec;
            lowest().socket().non_blocking(true, ec);
            if (ec) co_return make_error(io_error("error sending request to", ec));
            non_blocking = true;
          }
          const FileSendStep step = send_file_range(lowest().socket().native_handle(), file.fd(), sent, want);
          if (step.bytes > 0) {
            sent += step.bytes;
            continue;
          }
          if (step.error == 0) co_return shrank();
          if (step.error == EAGAIN) {
            const beast::error_code ec = co_await detail::wait_writable(lowest(), step_deadline());
            if (ec) co_return make_error(io_error("error sending request to", ec));
            continue;
          }
          if (step.error != ENOSYS && step.error != EINVAL && step.error != EOPNOTSUPP) {
            const beast::error_code ec(step.error, boost::system::system_category());
            co_return make_error(io_error("error sending request to", ec));
          }
          zero_copy = false;  // this file or system cannot: the bytes go through the program
          continue;
        }
      }
      const char* data = nullptr;
      FileStep got;
      const std::size_t cached_want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCachedPiece));
      if (!zero_copy && file_range_cached(file.fd(), sent, cached_want)) {
        if (cached_piece.empty()) cached_piece.resize(kCachedPiece);
        got = read_piece_of(file, cached_piece, cached_want, sent);
        data = cached_piece.data();
      } else {
        if (!pool_piece) pool_piece = std::make_shared<std::vector<char>>(kChunkSize);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkSize));
        auto job = [file, pool_piece, want, sent] { return read_piece_of(file, *pool_piece, want, sent); };
        got = co_await async::run_blocking(std::move(job));
        data = pool_piece->data();
      }
      if (got.error != 0) co_return make_error(errno_text("cannot read", path, got.error));
      if (got.bytes == 0) co_return shrank();
      if (watch) {
        if (auto st = co_await write_watched(s, *watch, data, static_cast<std::size_t>(got.bytes)); !st) co_return st;
      } else if (auto st = co_await write_all(s, data, static_cast<std::size_t>(got.bytes)); !st) {
        co_return st;
      }
      sent += got.bytes;
    }
    // The watch bounded the body only: the response head after it has the total time-out again.
    if (watch) detail::set_expiry(lowest(), deadline);
    co_return Status{};
  }

  template <typename Stream>
  asio::awaitable<Status> exchange(Stream& s, const HttpRequest& request, std::uint64_t body_size,
                                   const std::optional<ReadOnlyFile>& body_file) {
    http::request<http::empty_body> req;
    req.version(11);
    req.method_string(request.method);
    req.target(endpoint.target);
    req.set(http::field::host, endpoint.host_header);
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    const bool sends_length =
        has_body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    // A caller's Content-Length only marks where the header goes; its value is always the body's.
    bool length_placed = false;
    for (const auto& h : request.headers) {
      if (!iequals(h.name, "Content-Length")) {
        req.insert(h.name, h.value);
      } else if (sends_length && !length_placed) {
        req.insert(http::field::content_length, std::to_string(body_size));
        length_placed = true;
      }
    }
    if (request.bearer_token) req.set(http::field::authorization, "Bearer " + *request.bearer_token);
    if (sends_length && !length_placed) req.set(http::field::content_length, std::to_string(body_size));
    {
      arm();
      auto [ec, n] = co_await http::async_write(s, req, kUseTuple);
      (void)n;
      if (ec) co_return make_error(io_error("error sending request to", ec));
    }
    if (const auto* text = std::get_if<std::string>(&request.body)) {
      if (auto st = co_await write_all(s, text->data(), text->size()); !st) co_return st;
    } else if (body_file) {
      if (auto st = co_await send_file(s, *body_file, body_size); !st) co_return st;
    }
    // Interim heads are skipped, as HTTP requires; 101 answers only a request that asked to upgrade.
    const bool asked_upgrade = std::any_of(request.headers.begin(), request.headers.end(),
                                           [](const HttpHeader& h) { return iequals(h.name, "Upgrade"); });
    for (unsigned interim = 0;; ++interim) {
      parser.emplace();
      parser->body_limit(boost::none);
      if (request.method == "HEAD") parser->skip(true);
      arm();
      auto [ec, n] = co_await http::async_read_header(s, buffer, *parser, kUseTuple);
      (void)n;
      if (ec) co_return make_error(io_error("error reading response from", ec));
      const unsigned code = parser->get().result_int();
      if (code < 100 || code >= 200 || (code == 101 && asked_upgrade)) break;
      if (code == 101) {
        co_return make_error("unexpected 101 Switching Protocols from " + endpoint.origin() +
                             " (no upgrade was asked for)");
      }
      if (interim + 1 >= kMaxInterim) co_return make_error("too many interim responses from " + endpoint.origin());
    }
    const auto& head = parser->get();
    status = head.result_int();
    for (const auto& field : head) {
      headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    body_done = parser->is_done();
    if (!body_done && !parser->chunked()) {
      direct = true;
      if (auto length = parser->content_length()) body_left = *length;
    }
    co_return Status{};
  }

  // The next piece of a direct body: the bytes that came with the head first, then reads of up to a
  // chunk, gathering what the socket already holds so that a fast peer gives large pieces. Only the
  // first read of a piece waits; the others are non-blocking, and one that would wait ends the piece.
  // So no readiness probe (an ioctl) is made per read, and the wait stays under the timers.
  template <typename Stream>
  asio::awaitable<Result<std::string_view>> read_direct(Stream& s) {
    if (!non_blocking) {
      beast::error_code ec;
      lowest().socket().non_blocking(true, ec);
      if (ec) co_return make_error(io_error("error reading response body from", ec));
      non_blocking = true;
    }
    std::size_t filled = 0;
    auto room = [&]() -> std::size_t {
      const std::size_t free = chunk.size() - filled;
      return body_left ? static_cast<std::size_t>(std::min<std::uint64_t>(*body_left, free)) : free;
    };
    auto took = [&](std::size_t n) {
      filled += n;
      if (body_left) *body_left -= n;
    };
    if (buffer.size() > 0) {
      const std::size_t n = std::min(buffer.size(), room());
      asio::buffer_copy(asio::buffer(chunk.data(), n), buffer.data());
      buffer.consume(n);
      took(n);
    }
    while (!body_done) {
      if (body_left && *body_left == 0) {
        body_done = true;
        break;
      }
      if (filled == chunk.size()) break;
      beast::error_code ec;
      std::size_t n = 0;
      if (filled > 0) {
        n = s.read_some(asio::buffer(chunk.data() + filled, room()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      } else {
        arm();
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(chunk.data() + filled, room()), kUseTuple);
      }
      took(n);
      if (ec == asio::error::eof && !body_left) {
        body_done = true;
        break;
      }
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) co_return make_error(io_error("error reading response body from", ec));
    }
    co_return std::string_view(chunk.data(), filled);
  }

  template <typename Stream>
  asio::awaitable<Result<std::string_view>> read_piece(Stream& s) {
    if (direct) co_return co_await read_direct(s);
    // The parser reads as much as the buffer has room for: give it room for large reads.
    if (buffer.capacity() < kChunkSize) buffer.reserve(kChunkSize);
    while (!body_done) {
      auto& body = parser->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      arm();
      auto [ec, n] = co_await http::async_read(s, buffer, *parser, kUseTuple);
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return make_error(io_error("error reading response body from", ec));
      const std::size_t got = chunk.size() - parser->get().body().size;
      body_done = parser->is_done();
      if (got > 0) co_return std::string_view(chunk.data(), got);
    }
    co_return std::string_view();
  }
};

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return state_->status; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return state_->headers; }
const std::string& HttpResponse::url() const { return state_->url; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : state_->headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto value = header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || ptr != value->data() + value->size()) return std::nullopt;
  return n;
}

asio::awaitable<Result<std::string_view>> HttpResponse::read_some() {
  State& s = *state_;
  if (s.chunk.empty()) s.chunk.resize(kChunkSize);
  if (auto* tls = std::get_if<TlsStream>(&s.stream)) co_return co_await s.read_piece(*tls);
  co_return co_await s.read_piece(std::get<PlainStream>(s.stream));
}

asio::awaitable<Result<std::string>> HttpResponse::read_text(std::uint64_t max_bytes) {
  std::string text;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::move(piece).error();
    if (piece->empty()) co_return text;
    if (text.size() + piece->size() > max_bytes) {
      co_return make_error("response body from " + state_->endpoint.origin() + " is larger than " +
                           std::to_string(max_bytes) + " bytes");
    }
    text.append(*piece);
  }
}

asio::awaitable<BodyToFile> HttpResponse::read_to_file(std::filesystem::path path,
                                                       std::optional<std::uint64_t> max_bytes,
                                                       std::function<void(std::string_view)> on_chunk) {
  HashedBodyToFile out = co_await body_to_file(std::move(path), max_bytes, std::move(on_chunk), false);
  co_return std::move(out.body);
}

asio::awaitable<HashedBodyToFile> HttpResponse::read_to_file_hashed(std::filesystem::path path,
                                                                    std::optional<std::uint64_t> max_bytes,
                                                                    std::function<void(std::string_view)> on_chunk) {
  co_return co_await body_to_file(std::move(path), max_bytes, std::move(on_chunk), true);
}

namespace {

// The file end of a body transfer, used only by blocking-pool jobs, one at a time.
struct FileSink {
  std::filesystem::path path;
  Fd file{-1};
  std::optional<Sha256> hasher;
};
using SharedSink = std::shared_ptr<FileSink>;

// Writes (and hashes) one piece on the blocking pool; the piece's buffer goes with the job.
asio::awaitable<async::BlockingJob<FileStep>> start_write(SharedSink sink, Buffer piece, std::size_t size) {
  auto job = [sink, piece, size] {
    const std::string_view bytes(piece->data(), size);
    const FileStep put = write_all_of(sink->file, bytes);
    if (put.error == 0 && sink->hasher) sink->hasher->update(bytes);
    return put;
  };
  auto started = co_await async::start_blocking(std::move(job));
  co_return started;
}

}  // namespace

asio::awaitable<HashedBodyToFile> HttpResponse::body_to_file(std::filesystem::path path,
                                                             std::optional<std::uint64_t> max_bytes,
                                                             std::function<void(std::string_view)> on_chunk,
                                                             bool hash) {
  HashedBodyToFile hashed;
  BodyToFile& out = hashed.body;
  auto sink = std::make_shared<FileSink>();
  sink->path = std::move(path);
  if (hash) sink->hasher.emplace();
  auto opening = [sink] {
    sink->file.fd = ::open(sink->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return sink->file.fd < 0 ? errno : 0;
  };
  const int open_error = co_await async::run_blocking(std::move(opening));
  if (open_error != 0) {
    out.fault = BodyFault::file;
    out.error = make_error(errno_text("cannot create", sink->path, open_error));
    co_return hashed;
  }
  // One piece is written on the pool while the next one is read; the two buffers change places.
  Buffer spare = std::make_shared<std::vector<char>>(kChunkSize);
  std::optional<async::BlockingJob<FileStep>> writing;
  auto write_failed = [&](const FileStep& put) {
    out.fault = BodyFault::file;
    out.error = make_error(errno_text("cannot write", sink->path, put.error));
  };
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) {
      out.fault = BodyFault::transport;
      out.error = std::move(piece).error();
      break;
    }
    if (piece->empty()) break;
    if (max_bytes && piece->size() > *max_bytes - std::min(*max_bytes, out.bytes)) {
      out.fault = BodyFault::too_large;
      out.error = make_error("response body from " + state_->endpoint.origin() + " is larger than " +
                             std::to_string(*max_bytes) + " bytes");
      break;
    }
    out.bytes += piece->size();
    if (on_chunk) on_chunk(*piece);
    if (writing) {
      const FileStep put = co_await writing->get();
      writing.reset();
      if (put.error != 0) {
        write_failed(put);
        break;
      }
    }
    // The piece moves into `spare`, which the write job shares; the next read fills the other buffer.
    const std::size_t size = piece->size();
    std::swap(state_->chunk, *spare);
    auto started = co_await start_write(sink, spare, size);
    writing.emplace(std::move(started));
  }
  if (writing) {
    const FileStep put = co_await writing->get();
    if (put.error != 0 && out.ok()) write_failed(put);
  }
  auto closing = [sink] {
    const int fd = sink->file.fd;
    sink->file.fd = -1;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    std::string digest = sink->hasher ? sink->hasher->finish_hex() : std::string();
    return std::make_pair(closed, std::move(digest));
  };
  auto closed = co_await async::run_blocking(std::move(closing));
  if (out.ok() && closed.first != 0) {
    out.fault = BodyFault::file;
    out.error = make_error(errno_text("cannot write", sink->path, closed.first));
  }
  if (out.ok()) hashed.sha256_hex = std::move(closed.second);
  co_return hashed;
}

HttpClientOptions upload_redirects(HttpClientOptions options) {
  options.max_redirects = 10;
  options.resend_redirects_only = true;
  return options;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

namespace {

// One request on a fresh connection; the state is ready for reading the body afterwards.
asio::awaitable<Status> send_once(HttpResponse::State& st, const HttpRequest& request,
                                  const HttpClientOptions& options) {
  std::uint64_t body_size = 0;
  std::optional<ReadOnlyFile> body_file;
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    body_size = text->size();
  } else if (!std::holds_alternative<std::monostate>(request.body)) {
    auto opening = [body = request.body] { return body_file_of(body); };
    Result<BodyFile> opened = co_await async::run_blocking(std::move(opening));
    if (!opened) co_return std::move(opened).error();
    body_size = opened->size;
    body_file = std::move(opened->file);
  }

  auto ex = co_await asio::this_coro::executor;
  std::optional<Clock::time_point> connect_deadline = st.deadline;
  if (options.connect_timeout) {
    connect_deadline = detail::earliest(st.deadline, Clock::now() + *options.connect_timeout);
  }
  if (st.endpoint.tls) {
    auto ctx = detail::client_tls_context(options.roots);
    if (!ctx) co_return ctx.error();
    st.tls_context = *ctx;
    auto& s = st.stream.emplace<TlsStream>(ex, *st.tls_context);
    if (auto c = co_await detail::connect_tcp(beast::get_lowest_layer(s), st.endpoint, connect_deadline); !c) {
      co_return c;
    }
    if (auto h = co_await detail::tls_handshake(s, st.endpoint, connect_deadline); !h) co_return h;
    detail::set_expiry(beast::get_lowest_layer(s), st.deadline);
    co_return co_await st.exchange(s, request, body_size, body_file);
  }
  auto& s = st.stream.emplace<PlainStream>(ex);
  if (auto c = co_await detail::connect_tcp(s, st.endpoint, connect_deadline); !c) co_return c;
  detail::set_expiry(s, st.deadline);
  co_return co_await st.exchange(s, request, body_size, body_file);
}

Status check_headers(const HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (!detail::valid_header_name(h.name)) return make_error("invalid HTTP header name");
    if (!detail::valid_header_value(h.value)) {
      return make_error("invalid HTTP header value for " + h.name);
    }
  }
  if (request.bearer_token && !detail::valid_header_value(*request.bearer_token)) {
    return make_error("invalid HTTP header value for Authorization");
  }
  if (!detail::valid_header_name(request.method)) return make_error("invalid HTTP method");
  return {};
}

// Credentials and cookies go only to the origin they were meant for.
void drop_credentials(HttpRequest& request) {
  request.bearer_token.reset();
  std::erase_if(request.headers, [](const HttpHeader& h) {
    return iequals(h.name, "Authorization") || iequals(h.name, "Cookie") ||
           iequals(h.name, "Proxy-Authorization");
  });
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  if (auto st = check_headers(request); !st) co_return std::move(st).error();
  std::optional<Clock::time_point> deadline;
  if (options_.timeout) deadline = Clock::now() + *options_.timeout;
  // The client sets Host itself; a caller's Content-Length keeps its place but not its value.
  std::erase_if(request.headers, [](const HttpHeader& h) { return iequals(h.name, "Host"); });

  for (unsigned redirects = 0;; ++redirects) {
    auto endpoint = detail::parse_endpoint(request.url, "http", "https");
    if (!endpoint) co_return std::move(endpoint).error();
    auto state = std::make_unique<HttpResponse::State>();
    state->url = endpoint->url.href();
    state->endpoint = std::move(*endpoint);
    state->deadline = deadline;
    state->idle = options_.idle_timeout;
    if (auto st = co_await send_once(*state, request, options_); !st) co_return std::move(st).error();

    const unsigned status = state->status;
    const bool follow = options_.resend_redirects_only ? status == 307 || status == 308 : is_redirect(status);
    if (options_.max_redirects == 0 || !follow) co_return HttpResponse(std::move(state));
    HttpResponse response(std::move(state));
    auto location = response.header("Location");
    if (!location) co_return std::move(response);
    if (redirects >= options_.max_redirects) {
      co_return make_error("too many redirects from " + response.state_->endpoint.origin());
    }
    auto next_endpoint = detail::parse_endpoint(*location, "http", "https", &response.state_->endpoint.url);
    if (!next_endpoint) {
      co_return make_error("redirect from " + response.state_->endpoint.origin() + " refused: " +
                           next_endpoint.error().message());
    }
    next_endpoint->url.fragment.reset();
    // An upload sent under TLS is not sent again in clear text: the redirect is the answer.
    if (options_.resend_redirects_only && response.state_->endpoint.tls && !next_endpoint->tls) {
      co_return std::move(response);
    }
    if (options_.resend_redirects_only || !next_endpoint->same_origin(response.state_->endpoint)) {
      drop_credentials(request);
    }
    // 303, and 301/302 after a POST, turn into a GET without body, as browsers do.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body = std::monostate{};
      std::erase_if(request.headers, [](const HttpHeader& h) {
        return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Encoding");
      });
    }
    request.url = next_endpoint->url.href();
  }
}

}  // namespace node_lib::platform
