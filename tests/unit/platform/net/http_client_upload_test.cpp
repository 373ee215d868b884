// Request bodies sent from a file: byte-exact on every hop whether the file's pages are in memory or
// not, over http and https; a file that ends before its size was sent is an error; a peer that stops
// reading is left at the time-out.
#include "platform/files/file_send.hpp"
#include "platform/net/http_client.hpp"
#include "platform/files/linux/file_send_linux.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/quiet_listener.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/ssl/context.hpp>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node_test::LoopbackHttpServer;
using node_test::RecordedRequest;
using node_test::ServerReply;

// Writes `size` pattern bytes to `path`; returns their SHA-256.
std::string write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  Sha256 hasher;
  // One block is reused for the whole file, so a 64 MiB file never has to sit in memory at once.
  std::vector<char> block(1 << 20);
  // The step is a full block even when the last piece is shorter. For 8 MiB + 12345 bytes, eight
  // rounds write 1 MiB each and the ninth writes 12345. A size of zero writes nothing and gives
  // the digest of empty input.
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    // The pattern depends on the position in the file, not in the block, so a later check can tell
    // bytes from a wrong offset even when the length is right.
    node_test::fill_pattern(at, std::span<char>(block.data(), n));
    out.write(block.data(), static_cast<std::streamsize>(n));
    hasher.update(std::string_view(block.data(), n));
  }
  return hasher.finish_hex();
}

// Asks the system to drop the file's pages from memory, so that reading it has to wait for the disk
// (where the file system lets clean pages go: a RAM disk keeps them).
void drop_cached_pages(const std::filesystem::path& path) {
  // The sync has to come before the advice, since the kernel keeps dirty pages when told to drop a
  // range. Offset 0 with length 0 means the whole file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

ReadOnlyFile opened(const std::filesystem::path& path) {
  Result<ReadOnlyFile> file = ReadOnlyFile::open(path);
  EXPECT_TRUE(file) << file.error().message();
  return std::move(*file);
}

// Sends the request and reads the answer's body; the error text when sending failed.
struct Sent {
  // Set when sending failed or the test's own limit ran out. A failure while reading the answer's
  // body is not recorded here; it shows as an empty body beside a valid status.
  std::optional<std::string> error;
  unsigned status = 0;
  std::string body;
};

// The limit is a guard around the whole exchange. Keep it above the time-outs given to the client,
// or the result is "did not finish" instead of the client's own error text.
Sent send_upload(const HttpClient& client, HttpRequest request, std::chrono::milliseconds limit = 20s) {
  // The lambda must stay a named local: its coroutine reaches the captured references through the
  // lambda object, which has to live until run_async returns. A temporary lambda would be gone at
  // the first resumption.
  auto task = [&]() -> asio::awaitable<Sent> {
    Sent out;
    // This moves the captured request away, so the task can be started just once.
    auto response = co_await client.send(std::move(request));
    if (!response) {
      out.error = response.error().message();
      co_return out;
    }
    out.status = response->status();
    auto text = co_await response->read_text();
    if (text) out.body = *text;
    co_return out;
  };
  auto result = node_test::run_async(task(), limit);
  if (result) return std::move(*result);
  Sent failed;
  failed.error = "did not finish";
  return failed;
}

HttpRequest post_file(std::string url, ReadOnlyFile file) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(file);
  return r;
}

// A 307 answer keeps the method and the body, so the second hop needs the file again from offset 0
// after the first hop has already consumed it.
TEST(HttpClientUpload, EveryHopGetsTheWholeFileFromItsStartWhetherCachedOrNot) {
  node_test::TempDir dir;
  const auto ca = node_test::make_test_ca();
  // That is 8400953 bytes, 57 more than a multiple of 4096, so the final page is only partly
  // filled.
  constexpr std::uint64_t kSize = (8u << 20) + 12345;  // not a whole number of pages or pieces
  const auto path = dir / "body.bin";
  const std::string digest = write_pattern_file(path, kSize);
  struct Case {
    const char* name;
    bool tls;
    bool cold;
  };
  // The server is built anew for each case, so its list of requests starts empty and the count
  // below covers one upload alone.
  for (const Case c : {Case{"http, cached", false, false}, Case{"http, from the disk", false, true},
                       Case{"https, cached", true, false}, Case{"https, from the disk", true, true}}) {
    SCOPED_TRACE(c.name);
    node_test::ServerOptions server_options;
    if (c.tls) server_options.tls = ca.server;
    LoopbackHttpServer server(server_options);
    server.on("/first", [&](const RecordedRequest&) { return ServerReply::redirect(307, "/second"); });
    server.on("/second", [](const RecordedRequest&) { return ServerReply::text(200, "stored"); });
    HttpClientOptions options;
    // Half of send_upload's 20 s limit, so a stalled upload ends with the client's error and not
    // with the guard's.
    options.idle_timeout = 10s;
    options.roots = TlsRoots::from_pem(ca.root_pem);
    const HttpClient client(upload_redirects(options));
    // This has to happen in each cold case, because the case before it has read the pages back in.
    // The cached cases rely on the pages left by writing the file or by the previous upload.
    if (c.cold) drop_cached_pages(path);
    ReadOnlyFile file = opened(path);
    const Sent sent = send_upload(client, post_file(server.url("/first"), file));
    ASSERT_FALSE(sent.error) << *sent.error;
    EXPECT_EQ(sent.status, 200u);
    EXPECT_EQ(sent.body, "stored");
    const auto requests = server.requests();
    // One request for each hop. A third would mean that the client repeated one of them.
    ASSERT_EQ(requests.size(), 2u);
    // Both hops are held to the same values: the redirecting one must have received the complete
    // body as well, not just the one that stored it.
    for (const RecordedRequest& r : requests) {
      SCOPED_TRACE(r.path);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(kSize));
      EXPECT_EQ(r.body_size, kSize);
      EXPECT_TRUE(r.body_matches_pattern);
      EXPECT_EQ(r.body_sha256, digest);
    }
    // Sending reads by offset: the descriptor's own position never moved.
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 0);
  }
}

// A plain TCP peer on 127.0.0.1 that takes one connection, reads the request's first bytes, runs
// `after_head`, then reads on until the client closes (at most a few seconds).
class OneConnectionPeer {
 public:
  explicit OneConnectionPeer(std::function<void()> after_head) {
    // The thread uses the listener through `this`, so the object must not move or go away before
    // the join in the destructor. The callback is moved into the thread's own closure.
    thread_ = std::thread([this, after_head = std::move(after_head)] {
      // A negative result means that no client came in time; the thread then ends by itself and
      // the destructor's join cannot hang.
      const int conn = listener_.accept_within(10s);
      if (conn < 0) return;
      // A receive gives up after 100 ms, so the loop gets to look at its deadline even when
      // nothing arrives.
      timeval tick{0, 100 * 1000};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      std::vector<char> buf(64 * 1024);
      bool head_seen = false;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
        // Zero means the client closed. EAGAIN is just the 100 ms tick running out and EINTR a
        // signal, so both go round again; other errors end the loop.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0 && !head_seen) {
          head_seen = true;
          // Runs on this thread between two receives: until it returns nothing more is read, and
          // the client can get no further ahead than the socket buffers allow.
          after_head();
        }
      }
      ::close(conn);
    });
  }
  ~OneConnectionPeer() { thread_.join(); }
  std::string url() const { return listener_.origin() + "/up"; }

 private:
  // Declared before the thread, so it is ready before the thread starts and is destroyed after it.
  node_test::QuietListener listener_;
  std::thread thread_;
};

// A TLS peer on 127.0.0.1 that takes one connection, completes the handshake, then answers nothing
// until it is destroyed (at most ten seconds). It reads nothing either, or with `reads`, everything
// that comes (the whole request, body and all).
class DeafTlsPeer {
 public:
  explicit DeafTlsPeer(const node_test::TlsIdentity& identity, bool reads = false) {
    // The identity is captured by copy, since the thread may still need it after the constructor
    // has returned.
    thread_ = std::thread([this, identity, reads] {
      const int conn = listener_.accept_within(10s);
      if (conn < 0) return;
      // Five seconds for each blocking read or write of the handshake, so a client that goes
      // silent cannot hold the thread and with it the destructor.
      timeval limit{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      asio::ssl::context ctx(asio::ssl::context::tls_server);
      ctx.use_certificate_chain(asio::buffer(identity.cert_pem));
      ctx.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
      SSL* ssl = SSL_new(ctx.native_handle());
      // The descriptor stays owned by this function: SSL_set_fd does not hand it over, so it is
      // closed separately after SSL_free.
      SSL_set_fd(ssl, conn);
      // After a failed handshake neither branch below runs and the thread goes straight to the
      // clean-up.
      const bool accepted = SSL_accept(ssl) == 1;
      if (accepted && reads) {
        // The longer handshake limit is replaced by a short tick, so the loop notices within about
        // 100 ms that the destructor has asked it to stop.
        timeval tick{0, 100 * 1000};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        std::vector<char> buf(64 * 1024);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && !stopped()) {
          const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          // When the tick runs out, OpenSSL reports WANT_READ, which means try again. Anything
          // else without data is an end or an error.
          if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
        }
      } else if (accepted) {
        // Nothing is read here, so the client's data backs up in the socket buffers. The predicate
        // also covers a stop requested before the wait began.
        std::unique_lock lock(mutex_);
        stop_.wait_for(lock, 10s, [this] { return stopping_; });
      }
      SSL_free(ssl);
      ::close(conn);
    });
  }
  ~DeafTlsPeer() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the waiter's check
      // and its sleep. The lock is released before the join, because the thread needs it to
      // finish.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  node_test::QuietListener listener_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

TEST(HttpClientUpload, AFileThatEndsBeforeItsSizeWasSentIsAnError) {
  node_test::TempDir dir;
  // The peer's callback holds this by reference. The peer is declared later and so joins its
  // thread before the path is destroyed.
  const auto path = dir / "body.bin";
  constexpr std::uint64_t kSize = 64u << 20;  // far more than the socket buffers hold
  write_pattern_file(path, kSize);
  // Once the request has begun, the file is cut to a fraction of the size announced.
  OneConnectionPeer peer([&] { std::filesystem::resize_file(path, 1u << 20); });
  HttpClientOptions options;
  options.idle_timeout = 10s;
  const Sent sent = send_upload(HttpClient(options), post_file(peer.url(), opened(path)));
  // The 67108864 bytes announced can no longer be supplied from a file of 1048576, so the request
  // can only fail. The text must name the file, which tells this failure from a time-out or a
  // connection error.
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(*sent.error, "request body file " + path.string() + " shrank while it was sent");
}

TEST(HttpClientUpload, APeerThatStopsReadingIsLeftAtTheTimeOut) {
  node_test::TempDir dir;
  const auto path = dir / "body.bin";
  write_pattern_file(path, 64u << 20);
  // Nothing accepts: the kernel takes the connection and a few buffers of the body, then the upload
  // can move no further.
  node_test::QuietListener listener;
  const auto ca = node_test::make_test_ca();
  struct Case {
    const char* name;
    bool tls;
    // Each case sets one of the two limits and leaves the other empty, so the time-out seen is the
    // one under test.
    std::optional<std::chrono::milliseconds> idle;
    std::optional<std::chrono::milliseconds> total;
  };
  for (const Case& c : {Case{"http, idle time-out", false, 300ms, std::nullopt},
                        Case{"http, total time-out", false, std::nullopt, 500ms},
                        Case{"https, idle time-out", true, 300ms, std::nullopt},
                        Case{"https, total time-out", true, std::nullopt, 500ms}}) {
    SCOPED_TRACE(c.name);
    // Built only for the TLS cases and destroyed at the end of each round, which wakes its thread
    // at once instead of after ten seconds.
    std::optional<DeafTlsPeer> tls_peer;
    if (c.tls) tls_peer.emplace(ca.server);
    const std::string origin = c.tls ? tls_peer->origin() : listener.origin();
    HttpClientOptions options;
    options.idle_timeout = c.idle;
    options.timeout = c.total;
    options.roots = TlsRoots::from_pem(ca.root_pem);
    const auto started = std::chrono::steady_clock::now();
    const Sent sent = send_upload(HttpClient(options), post_file(origin + "/up", opened(path)));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(*sent.error, "request to " + origin + " timed out");
    // The lower bound, a little under the 300 ms of the shortest limit, catches an error that came
    // without waiting. The upper one shows that neither the TLS peer's ten seconds nor the test's
    // limit ended the upload.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 8s);
  }
}

TEST(HttpClientUpload, APeerThatTakesTheWholeBodyAndNeverAnswersIsLeftAtTheTotalTimeOut) {
  node_test::TempDir dir;
  const auto path = dir / "body.bin";
  write_pattern_file(path, 1u << 20);
  const auto ca = node_test::make_test_ca();
  // This peer keeps reading, so the upload itself can complete and what remains is the wait for an
  // answer. The total time-out has to cover that wait too.
  DeafTlsPeer peer(ca.server, true);
  HttpClientOptions options;
  options.timeout = 800ms;
  options.roots = TlsRoots::from_pem(ca.root_pem);
  const auto started = std::chrono::steady_clock::now();
  // The 8 s guard is shorter than the ten seconds for which the peer keeps reading, so the peer
  // giving up cannot be what ends the request.
  const Sent sent = send_upload(HttpClient(options), post_file(peer.origin() + "/up", opened(path)), 8s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(*sent.error, "request to " + peer.origin() + " timed out");
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 6s);
}

// What the fake system answers the cached-range check, and what it was asked.
struct FakeFacts {
  std::optional<std::uint64_t> cached_pages;
  // In the table below, 1 stands for a read that succeeded and an errno value for one that did
  // not.
  int read_without_waiting = 1;
  bool in_memory = false;
  bool asked_for_the_kind = false;
};
// Kept outside the test because the functions in CachedRangeFacts capture nothing and have no
// other way to reach the case's values.
FakeFacts fake_facts;

TEST(FileSend, ARangeThatCannotBeReadWithoutWaitingCountsAsCachedOnlyOnAMemoryFileSystem) {
  const CachedRangeFacts facts{
      [](int, std::uint64_t, std::uint64_t) { return fake_facts.cached_pages; },
      [](int, std::uint64_t) { return fake_facts.read_without_waiting; },
      [](int) {
        fake_facts.asked_for_the_kind = true;
        return fake_facts.in_memory;
      },
  };
  // Three pages: 8192 bytes from offset 4000 touch pages 0 to 2 (with 4 KiB pages).
  struct Case {
    const char* name;
    std::optional<std::uint64_t> cached_pages;
    int read_without_waiting;
    bool in_memory;
    bool cached;
  };
  // Being cached takes a full page count first. Then either the read succeeds at once, or it is
  // not supported and the file system lives in memory. EAGAIN means no, and so does a short or
  // unknown count, even in memory.
  for (const Case& c : {
           Case{"every page in memory and the last byte read at once", 3, 1, false, true},
           Case{"the last page still on its way from the disk", 3, EAGAIN, false, false},
           Case{"tmpfs or ramfs: no read without waiting, nothing ever on its way", 3, EOPNOTSUPP, true, true},
           Case{"a network or user-space file system that cannot read without waiting", 3, EOPNOTSUPP, false,
                false},
           Case{"a memory file system with a page missing", 2, EOPNOTSUPP, true, false},
           Case{"the page cache cannot tell", std::nullopt, EOPNOTSUPP, true, false},
       }) {
    SCOPED_TRACE(c.name);
    if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the table assumes 4 KiB pages";
    // The whole object is replaced, so no answer is carried over from the case before.
    fake_facts = FakeFacts{c.cached_pages, c.read_without_waiting, c.in_memory, false};
    // The last byte is 4000 + 8192 - 1 = 12191, which lies in page 2, so a count of 3 is complete
    // and 2 is one short. The fakes ignore the descriptor.
    EXPECT_EQ(file_range_cached(3, 4000, 8192, facts), c.cached);
  }
}

TEST(FileSend, AFileInMemoryCountsAsCached) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  // mkstemp overwrites the six X in place, so the name needs a writable buffer and is only valid
  // as a path afterwards.
  std::string name = "/dev/shm/node-test-XXXXXX";
  const int fd = ::mkstemp(name.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::filesystem::path path = name;
  write_pattern_file(path, 1u << 20);
  {
    ReadOnlyFile file = opened(path);
    // An EXPECT, so that a failure still reaches the removal below; /dev/shm is not cleaned up by
    // a TempDir.
    EXPECT_TRUE(file_range_cached(file.fd(), 0, 1u << 20));
  }
  std::filesystem::remove(path);
}

TEST(FileSend, SendsByOffsetAndTellsCachedPagesFromMissingOnes) {
  node_test::TempDir dir;
  const auto path = dir / "body.bin";
  constexpr std::uint64_t kSize = 3u << 20;
  write_pattern_file(path, kSize);
  ReadOnlyFile file = opened(path);
  // The pages were written a moment ago and are still in memory. The checks after it cover the
  // edges: the last byte alone, an empty range, which counts as cached, and a bad descriptor,
  // which gives false.
  EXPECT_TRUE(file_range_cached(file.fd(), 0, kSize));
  EXPECT_TRUE(file_range_cached(file.fd(), kSize - 1, 1));
  EXPECT_TRUE(file_range_cached(file.fd(), 17, 0));
  EXPECT_FALSE(file_range_cached(file.fd(), kSize - 10, 20)) << "bytes past the end are never cached";
  EXPECT_FALSE(file_range_cached(-1, 0, 1));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::uint64_t sent;
  };
  // A range that crosses the end is cut to what exists: 4096 bytes asked for at kSize - 10 send
  // 10. Starting at or past the end sends 0 bytes and is not an error, so callers must detect a
  // short file themselves.
  for (const Case c :
       {Case{1000, 4096, 4096}, Case{kSize - 10, 4096, 10}, Case{kSize, 4096, 0}, Case{kSize + 5, 1, 0}}) {
    SCOPED_TRACE(c.offset);
    // At most 4096 bytes are sent, which fit into the socket's buffer, so one thread can send
    // first and read afterwards without blocking itself.
    const FileSendStep step = send_file_range(pair[0], file.fd(), c.offset, c.length);
    ASSERT_EQ(step.error, 0);
    // Has to stop the test on a mismatch, since the loop below would wait for bytes that were
    // never sent.
    ASSERT_EQ(step.bytes, c.sent);
    std::string got(c.sent, '\0');
    // A stream may deliver the bytes in several parts. With nothing sent the loop is skipped, as a
    // read would block.
    for (std::size_t at = 0; at < got.size();) {
      const ssize_t n = ::read(pair[1], got.data() + at, got.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(node_test::matches_pattern(c.offset, got));
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 0);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace node_lib::platform
