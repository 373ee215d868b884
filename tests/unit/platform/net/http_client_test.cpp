/*
 * Runs the HTTP client end to end against loopback servers and checks both what the client reports
 * and what the servers recorded. A typical test registers handlers, builds a request and drives
 * one coroutine to its end with run_async, whose result is empty when the coroutine did not
 * finish. Simple exchanges go through a helper that flattens the response or error into plain
 * values. Tests of time-outs, races and files write their own coroutine, because the body must be
 * read while the io_context that owns the connection still exists. Digests are checked against a
 * hash computed separately from the same generated pattern.
 */
#include "platform/net/http_client.hpp"

#include "fakes/body_pattern.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <span>
#include <thread>

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node_test::LoopbackHttpServer;
using node_test::RecordedRequest;
using node_test::ServerReply;
using node_test::run_async;
using ::testing::HasSubstr;
using ::testing::Not;

// Contains a distinctive word, so a test can search an error text for a leaked token with one
// short substring.
constexpr const char* kToken = "tok-SECRET-123";

// Sends one request and reads the body as text. The response itself never leaves the coroutine: its
// connection belongs to the io_context that run_async destroys.
struct Exchange {
  std::optional<std::string> error;  // set when sending failed
  unsigned status = 0;
  std::string url;
  std::optional<std::string> content_type;
  std::string body;
  bool ok() const { return !error; }
};

// Copies what a test needs out of the response before the coroutine ends. A failed send and a run
// that does not finish both end up in error, so callers have one place to check.
Exchange exchange(const HttpClient& client, HttpRequest request) {
  // The closure has to be a named local: the coroutine reads its captures through it, so it must
  // stay alive for as long as the coroutine runs.
  auto task = [&]() -> asio::awaitable<Exchange> {
    Exchange out;
    auto response = co_await client.send(std::move(request));
    if (!response) {
      out.error = response.error().chain();
      co_return out;
    }
    out.status = response->status();
    out.url = response->url();
    out.content_type = response->header("content-type");
    auto text = co_await response->read_text();
    // A failed read leaves the body empty and ok() still true, so a test that depends on the body
    // compares its text.
    if (text) out.body = *text;
    co_return out;
  };
  auto result = run_async(task());
  if (result) return std::move(*result);
  Exchange failed;
  failed.error = "did not finish";
  return failed;
}

// The default roots are the built-in list, so a test that talks to a server with a generated
// certificate passes that server's root here.
HttpClient client_with(std::optional<std::chrono::milliseconds> timeout, unsigned max_redirects = 10,
                       TlsRoots roots = {}) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.max_redirects = max_redirects;
  options.roots = std::move(roots);
  return HttpClient(std::move(options));
}

// Leaves the method at HttpRequest's default; tests that post or put overwrite it.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
  struct Case {
    unsigned status;
    const char* text;
  };
  // 299 lies in the success range but has no standard phrase, so it exercises the fallback text.
  for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{400, "400 Bad Request"},
                        Case{502, "502 Bad Gateway"}, Case{503, "503 Service Unavailable"},
                        Case{299, "299 <unknown status code>"}}) {
    EXPECT_EQ(http_status_text(c.status), c.text);
  }
}

TEST(HttpClient, SendsHeadersBearerAndJsonBody) {
  LoopbackHttpServer server;
  // The handler is registered for the bare path, yet the request below adds ?x=1: the query plays
  // no part in the match, but the recorded target keeps it.
  server.on("/api/thing", [](const RecordedRequest&) {
    return ServerReply::text(201, R"({"ok":true})", "application/json");
  });
  HttpClient client = client_with(5s);
  HttpRequest request = get(server.url("/api/thing?x=1"));
  request.method = "POST";
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"X-Extra", "yes"});
  request.bearer_token = kToken;
  request.body = std::string(R"({"a":1})");
  Exchange ex = exchange(client, request);
  ASSERT_TRUE(ex.ok()) << *ex.error;
  EXPECT_EQ(http_status_text(ex.status), "201 Created");
  EXPECT_EQ(ex.content_type, "application/json");
  EXPECT_EQ(ex.body, R"({"ok":true})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/thing?x=1");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].header("X-Extra"), "yes");
  // The test sets no length itself; the client counts the seven bytes of {"a":1}.
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  // The client offers no content encoding of its own accord.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

// The caller gives the header twice, in different case and with wrong values. The first one marks
// the position, the second disappears, and the value comes from the body: A, content-length 999,
// B, Content-Length 3 with body "12345" goes out as A, Content-Length 5, B. An empty body still
// sends 0, while no body at all drops the header.
TEST(HttpClient, ACallersContentLengthKeepsItsPlaceButNotItsValue) {
  LoopbackHttpServer server;
  server.on("/put", [](const RecordedRequest&) { return ServerReply::text(200, "ok"); });
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::string> names;  // after Host
    std::optional<std::string> length;
  };
  const std::vector<Case> cases = {
      {"PUT", "12345", {"A", "Content-Length", "B"}, "5"},
      {"PUT", "", {"A", "Content-Length", "B"}, "0"},
      {"GET", std::nullopt, {"A", "B"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share one server, so the number of requests seen so far is the index of the one
    // this case is about to send.
    const std::size_t before = server.requests().size();
    HttpRequest request = get(server.url("/put"));
    request.method = c.method;
    request.headers = {{"A", "1"}, {"content-length", "999"}, {"B", "2"}, {"Content-Length", "3"}};
    if (c.body) request.body = *c.body;
    Exchange ex = exchange(HttpClient{}, request);
    ASSERT_TRUE(ex.ok()) << *ex.error;
    const auto seen = server.requests().at(before);
    std::vector<std::string> names;
    for (const auto& [k, v] : seen.headers) {
      // The client adds Host itself. The exact comparison below also shows that it adds no other
      // header and that the name goes out as Content-Length, even where the caller wrote it in
      // lower case.
      if (k != "Host") names.push_back(k);
    }
    EXPECT_EQ(names, c.names) << c.method;
    EXPECT_EQ(seen.header("Content-Length"), c.length) << c.method;
  }
}

// An error status is still a completed exchange: ok() says only that a response arrived, and the
// caller has to look at the status.
TEST(HttpClient, ReturnsErrorStatusesAsResponses) {
  LoopbackHttpServer server;  // no handler: 404
  Exchange ex = exchange(HttpClient{}, get(server.url("/missing")));
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(http_status_text(ex.status), "404 Not Found");
}

TEST(HttpClient, RefusesBadUrlsAndHeaderInjectionWithoutLeakingTheToken) {
  LoopbackHttpServer server;
  struct Case {
    std::string url;
    std::string token;
    std::string expected;
  };
  // The first five fail on the URL alone. The token with a line break would end its header line
  // and begin another, so it is refused by header name without quoting the value. The last URL is
  // valid and fails only when connecting.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", kToken, "unsupported URL scheme"},
      {"not a url", kToken, "invalid URL"},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "x/", kToken, "invalid URL: invalid port number"},
      {"http://[::1]x/", kToken, "invalid URL: invalid IPv6 address"},
      {"http://127.0.0.1:0/x", kToken, "invalid URL: port 0 cannot be connected to"},
      {server.url("/x"), std::string(kToken) + "\r\nX-Evil: 1", "invalid HTTP header value for Authorization"},
      {"http://127.0.0.1:1/x", kToken, "cannot connect to http://127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    HttpRequest r = get(c.url);
    r.bearer_token = c.token;
    Exchange ex = exchange(client_with(5s), r);
    ASSERT_FALSE(ex.ok()) << c.url;
    EXPECT_THAT(*ex.error, HasSubstr(c.expected));
    EXPECT_THAT(*ex.error, Not(HasSubstr("SECRET")));
  }
  // Two of the cases name this server's own port, so an empty log shows that they were refused
  // before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TotalTimeoutCutsOffASilentServer) {
  LoopbackHttpServer server;
  server.on("/silent", [](const RecordedRequest&) { return ServerReply::silence(); });
  HttpRequest r = get(server.url("/silent"));
  r.bearer_token = kToken;
  Exchange ex = exchange(client_with(300ms), r);
  ASSERT_FALSE(ex.ok());
  // server.url("") is the bare origin. The exact match means that the message carries neither the
  // path nor the token.
  EXPECT_EQ(*ex.error, "request to " + server.url("") + " timed out");
}

TEST(HttpClient, ConnectTimeoutBoundsAStalledTlsHandshake) {
  auto task = [&]() -> asio::awaitable<std::string> {
    // The kernel completes the TCP connection; nobody ever answers the TLS hello.
    asio::ip::tcp::acceptor mute(co_await asio::this_coro::executor,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    HttpClientOptions options;
    // Far above the connect limit, so that the total limit is not what ends the request.
    options.timeout = 20s;
    // Has to cover the TLS handshake as well as the TCP connect: TCP succeeds at once here, so a
    // limit on that step alone would not fire.
    options.connect_timeout = 300ms;
    HttpClient client(options);
    HttpRequest request = get("https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/");
    auto response = co_await client.send(std::move(request));
    co_return response ? std::string("answered") : response.error().message();
  };
  // A bound on a hang only: the client's own 300 ms limit is what ends the request.
  auto error = run_async(task(), 20s);
  ASSERT_TRUE(error);
  // Under a slow sanitizer build the limit may already pass while connecting; either way it holds.
  EXPECT_THAT(*error, HasSubstr("https://127.0.0.1:"));
  EXPECT_THAT(*error, HasSubstr("timed out"));
}

TEST(HttpClient, TotalTimeoutCoversTheBody) {
  LoopbackHttpServer server;
  server.on("/slow", [](const RecordedRequest&) {
    ServerReply r;
    // Seven bytes of a declared 1000 arrive and the connection then stays open. The headers are
    // complete, so send can succeed, and the same 300 ms must go on counting while the body is
    // read.
    r.body = "partial";
    r.declared_size = 1000;
    r.hold_open = true;
    return r;
  });
  auto task = [&]() -> asio::awaitable<Status> {
    HttpClient client = client_with(300ms);
    HttpRequest request = get(server.url("/slow"));
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::move(response).error();
    auto body = co_await response->read_text();
    if (!body) co_return std::move(body).error();
    // An empty Status means success, which is the outcome the test rejects.
    co_return Status{};
  };
  auto st = run_async(task());
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_THAT(st->error().message(), HasSubstr("timed out"));
}

TEST(HttpClient, LosingARaceStopsTheRequestAtOnce) {
  LoopbackHttpServer server;
  server.on("/silent", [](const RecordedRequest&) { return ServerReply::silence(); });
  auto task = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    HttpClient client;  // no time-out of its own
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    HttpRequest request = get(server.url("/silent"));
    // The operator cancels the loser and waits for it to end before the coroutine resumes. A
    // request that ignored cancellation would therefore hold the task until the 5 s bound and
    // leave timer_won empty. Index 1 is the timer, the second operand.
    auto raced = co_await (client.send(std::move(request)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return raced.index() == 1;
  };
  auto timer_won = run_async(task(), 5s);
  ASSERT_TRUE(timer_won);
  EXPECT_TRUE(*timer_won);
}

// The cap is inclusive: with a cap of 1000, a body of 1000 bytes passes and one of 1001 is
// too_large. No value means no limit, whereas a cap of 0 is a real limit that only an empty body
// meets.
struct CapCase {
  std::uint64_t size;
  std::optional<std::uint64_t> cap;
  // Chunked framing does not announce the total size, so the cap has to be enforced by counting
  // the bytes as they arrive.
  bool chunked;
  BodyFault fault;
};

// "/blob" answers with the case's generated body.
void serve_blob(LoopbackHttpServer& server, const CapCase& c) {
  // The handler keeps its own copy of the case, so it does not depend on the caller's object.
  // Tests call this once per case on the same server and rely on the newest handler for the path
  // being used.
  server.on("/blob", [c](const RecordedRequest&) {
    ServerReply r;
    r.generated_size = c.size;
    r.chunked = c.chunked;
    return r;
  });
}

TEST(HttpClient, StreamsBodiesIntoFilesUnderACap) {
  node_test::TempDir dir;
  LoopbackHttpServer server;
  const std::vector<CapCase> cases = {
      {1000, 1000, false, BodyFault::none},       {1001, 1000, false, BodyFault::too_large},
      {1000, 1000, true, BodyFault::none},        {1001, 1000, true, BodyFault::too_large},
      {3u << 20, std::nullopt, true, BodyFault::none}, {0, 0, false, BodyFault::none},
      {(3u << 20) + 1, 3u << 20, false, BodyFault::too_large},
  };
  for (const CapCase& c : cases) {
    serve_blob(server, c);
    // The same file serves every case, so each download has to replace the old content: the empty
    // body follows one of 3 MiB, and its file must then measure 0 bytes.
    const auto path = dir / "blob.bin";
    auto task = [&]() -> asio::awaitable<BodyToFile> {
      HttpClient client = client_with(10s);
      HttpRequest request = get(server.url("/blob"));
    auto response = co_await client.send(std::move(request));
      if (!response) {
        BodyToFile failed;
        // No case expects a transport fault, so a failed send shows up as a mismatch below, with
        // its message.
        failed.fault = BodyFault::transport;
        failed.error = response.error();
        co_return failed;
      }
      co_return co_await response->read_to_file(path, c.cap);
    };
    auto result = run_async(task());
    ASSERT_TRUE(result);
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    EXPECT_EQ(result->fault, c.fault) << result->error.message();
    if (c.fault == BodyFault::none) {
      EXPECT_EQ(result->bytes, c.size);
      EXPECT_EQ(std::filesystem::file_size(path), c.size);
    } else {
      EXPECT_THAT(result->error.message(), HasSubstr("is larger than"));
      // The chunk that crossed the cap never reached the file.
      EXPECT_LE(std::filesystem::file_size(path), *c.cap);
      // On failure too, bytes reports what was written to the file, not the size the server
      // announced.
      EXPECT_EQ(std::filesystem::file_size(path), result->bytes);
    }
  }
}

// Rebuilds the server's generated body in 64 KiB pieces and hashes it. The pattern depends on the
// absolute offset, so the pieces join without a seam. For 5 MiB + 17 bytes that is 80 full pieces
// and a last one of 17; for size 0 the loop is skipped and the result is the digest of empty
// input.
std::string pattern_digest(std::uint64_t size) {
  Sha256 hasher;
  std::vector<char> piece(64 * 1024);
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    node_test::fill_pattern(at, std::span<char>(piece.data(), n));
    hasher.update(std::string_view(piece.data(), n));
  }
  return hasher.finish_hex();
}

TEST(HttpClient, HashesTheBodyAsItStreamsIntoTheFile) {
  node_test::TempDir dir;
  // The server presents ca.server and the client trusts ca.root_pem, so the https runs do not
  // depend on the built-in roots.
  const auto ca = node_test::make_test_ca();
  LoopbackHttpServer plain;
  // Over TLS the body comes one record at a time, gathered into pieces as the records arrive.
  LoopbackHttpServer tls(node_test::ServerOptions{ca.server});
  // Sizes around the client's piece size, with and without chunked framing; a capped body has no digest.
  const std::vector<CapCase> cases = {
      {0, std::nullopt, false, BodyFault::none},           {1000, std::nullopt, true, BodyFault::none},
      {(5u << 20) + 17, std::nullopt, false, BodyFault::none}, {(5u << 20) + 17, std::nullopt, true, BodyFault::none},
      {256u << 10, std::nullopt, false, BodyFault::none},  {(2u << 20), 1u << 20, false, BodyFault::too_large},
  };
  for (LoopbackHttpServer* server : {&plain, &tls}) {
    for (const CapCase& c : cases) {
      const bool secure = server == &tls;
      SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : "") + (secure ? " https" : " http"));
      serve_blob(*server, c);
      const auto path = dir / "hashed.bin";
      std::uint64_t seen = 0;
      auto task = [&]() -> asio::awaitable<HashedBodyToFile> {
        HttpClient client = client_with(20s, 10, secure ? TlsRoots::from_pem(ca.root_pem) : TlsRoots{});
        auto response = co_await client.send(get(server->url("/blob")));
        HashedBodyToFile out;
        if (!response) {
          out.body.fault = BodyFault::transport;
          out.body.error = response.error();
          co_return out;
        }
        // The callback sees the body piece by piece. For a complete body the sum must equal its
        // size, so a piece that was skipped or passed twice would show.
        auto count = [&seen](std::string_view chunk) { seen += chunk.size(); };
        out = co_await response->read_to_file_hashed(path, c.cap, std::move(count));
        co_return out;
      };
      auto result = run_async(task());
      ASSERT_TRUE(result);
      EXPECT_EQ(result->body.fault, c.fault) << result->body.error.message();
      if (c.fault != BodyFault::none) {
        // A digest of a cut-off body would look like a valid one, so the field stays empty.
        EXPECT_EQ(result->sha256_hex, "");
        EXPECT_EQ(std::filesystem::file_size(path), result->body.bytes);
        continue;
      }
      const std::string expected = pattern_digest(c.size);
      EXPECT_EQ(result->sha256_hex, expected);
      EXPECT_EQ(result->body.bytes, c.size);
      EXPECT_EQ(seen, c.size);
      // Hashing the file again from disk catches bytes that were hashed correctly but written
      // wrongly.
      auto on_disk = sha256_file_hex(path);
      ASSERT_TRUE(on_disk.ok());
      EXPECT_EQ(*on_disk, expected);
    }
  }
}

// Counts ticks of a short timer on the executor until `stop` is set.
asio::awaitable<void> tick(std::shared_ptr<std::atomic<int>> ticks, std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The flag is read between waits, so the loop ends one short wait after it is set, not at once.
  while (!stop->load()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++*ticks;
  }
}

// A FIFO blocks whoever opens it until the other end is opened: if the client opened its files on
// the executor, the executor's timer could not tick while the peer waits.
TEST(HttpClient, FileWorkLeavesTheExecutorFree) {
  node_test::TempDir dir;
  LoopbackHttpServer server;
  server.on("/blob", [](const RecordedRequest&) {
    ServerReply r;
    r.generated_size = 1u << 20;
    return r;
  });
  server.on("/upload", [](const RecordedRequest&) { return ServerReply::text(200, "ok"); });
  const auto fifo = dir / "pipe";
  struct Case {
    const char* name;
    bool download;
  };
  for (const Case c : {Case{"download into a FIFO", true}, Case{"upload from a FIFO", false}}) {
    SCOPED_TRACE(c.name);
    // mkfifo fails on an existing path, which is why each round removes the FIFO at its end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The ticker runs detached and holds its own references, so these counters stay valid for it
    // even if it outlasts the locals of this round.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // -1 means that the client has not yet reached the file step; the peer waits for a value of 0
    // or more.
    std::atomic<int> ticks_at_start{-1};
    std::atomic<int> ticks_while_blocked{-1};
    // Needs no atomic: the peer writes it and the test reads it after join().
    std::string drained_digest;
    std::atomic<bool> peer_done{false};
    std::thread peer([&] {
      // The client is about to open the FIFO: let it wait a while before opening the other end.
      for (int i = 0; i < 2000 && ticks_at_start.load() < 0; ++i) std::this_thread::sleep_for(1ms);
      // Until the executor has ticked on while the client waits (a blocked executor never does; a
      // loaded machine only takes longer).
      for (int i = 0; i < 10000 && ticks->load() - ticks_at_start.load() < 10; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      // Taken before our end is opened, because that open releases the client and later ticks
      // would prove nothing.
      ticks_while_blocked = ticks->load() - ticks_at_start.load();
      const int fd = ::open(fifo.c_str(), c.download ? O_RDONLY : O_WRONLY);
      if (fd < 0) {
        peer_done = true;
        return;
      }
      // A download has to be drained, since a pipe by default holds far less than the 1 MiB body
      // and the client's writes would stall. For an upload the peer closes without writing, so the
      // client reads end of file.
      if (c.download) {
        Sha256 hasher;
        std::vector<char> buf(64 * 1024);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
          hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        }
        drained_digest = hasher.finish_hex();
      }
      ::close(fd);
      peer_done = true;
    });
    auto task = [&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, tick(ticks, stop), asio::detached);
      HttpClient client = client_with(10s);
      // Also carries the good result, despite its name: the digest for a download, the status for
      // an upload.
      std::string error;
      if (c.download) {
        auto response = co_await client.send(get(server.url("/blob")));
        if (!response) {
          error = response.error().message();
        } else {
          // The baseline is taken right before the FIFO is used, so ticks from the connect and
          // header phase do not count.
          ticks_at_start = ticks->load();
          HashedBodyToFile hashed = co_await response->read_to_file_hashed(fifo);
          error = hashed.body.ok() ? hashed.sha256_hex : hashed.body.error.message();
        }
      } else {
        HttpRequest post = get(server.url("/upload"));
        post.method = "POST";
        post.body = HttpFileBody{fifo};
        ticks_at_start = ticks->load();
        auto response = co_await client.send(std::move(post));
        error = response ? std::to_string(response->status()) : response.error().message();
      }
      stop->store(true);
      co_return error;
    };
    auto result = run_async(task());
    // Should the client have failed before opening its end, the peer is released from ours.
    for (int i = 0; i < 500 && !peer_done.load(); ++i) {
      // Opens the end that the client should have opened. O_NONBLOCK keeps this call from hanging
      // in turn; for writing it fails while no reader is there, hence the retries, 500 times 10 ms
      // or about 5 s.
      const int other = ::open(fifo.c_str(), (c.download ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
      if (other >= 0) ::close(other);
      std::this_thread::sleep_for(10ms);
    }
    // Must come before the first ASSERT below: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    peer.join();
    ASSERT_TRUE(result);
    EXPECT_GE(ticks_while_blocked.load(), 10) << "the executor stood still while a file was opened";
    if (c.download) {
      EXPECT_EQ(*result, pattern_digest(1u << 20));
      // The bytes that came out of the pipe must hash to the digest the client reported for those
      // it put in.
      EXPECT_EQ(drained_digest, *result);
    } else {
      EXPECT_EQ(*result, "200");
    }
    std::filesystem::remove(fifo);
  }
}

TEST(HttpClient, TruncatedBodyIsATransportFault) {
  node_test::TempDir dir;
  LoopbackHttpServer server;
  server.on("/cut", [](const RecordedRequest&) {
    ServerReply r;
    r.body = std::string(500, 'x');
    r.declared_size = 1000;
    return r;
  });
  // The server closes after the short body once the client has read it.
  auto task = [&]() -> asio::awaitable<BodyToFile> {
    HttpClient client = client_with(10s);
    HttpRequest request = get(server.url("/cut"));
    auto response = co_await client.send(std::move(request));
    // Reports a failed send as a file fault, which the test rejects, so the expected transport
    // fault can come only from reading the body.
    if (!response) co_return BodyToFile{0, BodyFault::file, response.error()};
    co_return co_await response->read_to_file(dir / "cut.bin");
  };
  auto result = run_async(task());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->fault, BodyFault::transport);
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyOnTheSameOrigin) {
  LoopbackHttpServer other;
  other.on("/land", [](const RecordedRequest&) { return ServerReply::text(200, "landed"); });
  LoopbackHttpServer server;
  // The other server listens on its own port, which makes it a different origin although the host
  // is the same.
  server.on("/away", [&](const RecordedRequest&) { return ServerReply::redirect(302, other.url("/land")); });
  server.on("/near", [](const RecordedRequest&) { return ServerReply::redirect(307, "/here"); });
  server.on("/here", [](const RecordedRequest&) { return ServerReply::text(200, "here"); });
  server.on("/loop", [](const RecordedRequest&) { return ServerReply::redirect(302, "/loop"); });

  HttpRequest away = get(server.url("/away"));
  away.bearer_token = kToken;
  // Credentials are given in two ways, as bearer_token and as a plain header, and neither may
  // reach the other origin.
  away.headers.push_back({"Authorization", "Bearer other"});
  Exchange ex = exchange(client_with(5s), away);
  ASSERT_TRUE(ex.ok()) << *ex.error;
  EXPECT_EQ(ex.body, "landed");
  EXPECT_EQ(ex.url, other.url("/land"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

  HttpRequest near = get(server.url("/near"));
  near.bearer_token = kToken;
  ex = exchange(client_with(5s), near);
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(ex.body, "here");
  // The last request recorded is the one for /here, reached through a relative Location on the
  // same origin, so the token is sent again.
  EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + kToken);

  // A limit of 0 hands the 302 back as an ordinary response, whereas a positive limit that runs
  // out, as in the loop below, is an error.
  ex = exchange(client_with(5s, 0), get(server.url("/away")));
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(ex.status, 302u);

  ex = exchange(client_with(5s, 3), get(server.url("/loop")));
  ASSERT_FALSE(ex.ok());
  EXPECT_THAT(*ex.error, HasSubstr("too many redirects"));
}

TEST(HttpClient, SeeOtherTurnsAPostIntoAGet) {
  LoopbackHttpServer server;
  server.on("/form", [](const RecordedRequest&) { return ServerReply::redirect(303, "/result"); });
  server.on("/result", [](const RecordedRequest&) { return ServerReply::text(200, "done"); });
  HttpRequest post = get(server.url("/form"));
  post.method = "POST";
  post.body = std::string("payload");
  Exchange ex = exchange(client_with(5s), post);
  ASSERT_TRUE(ex.ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // After a 303 the second request changes its method and also drops the payload.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body_size, 0u);
}

TEST(HttpClient, TlsVerifiesAgainstTheGivenRootsOnly) {
  const auto ca = node_test::make_test_ca("server CA");
  const auto stranger = node_test::make_test_ca("stranger CA");
  LoopbackHttpServer server(node_test::ServerOptions{ca.server});
  server.on("/hello", [](const RecordedRequest&) { return ServerReply::text(200, "secure"); });

  Exchange ok = exchange(client_with(5s, 10, TlsRoots::from_pem(ca.root_pem)),
                         get(server.url("/hello")));
  ASSERT_TRUE(ok.ok()) << *ok.error;
  EXPECT_EQ(ok.body, "secure");

  // The same certificate must be accepted for the host name as well as for the IP address used
  // above.
  auto localhost = "https://localhost:" + std::to_string(server.port()) + "/hello";
  ok = exchange(client_with(5s, 10, TlsRoots::from_pem(ca.root_pem)), get(localhost));
  ASSERT_TRUE(ok.ok()) << *ok.error;

  // Neither set contains the CA that signed the server's certificate: the first is the built-in
  // list, the second a generated CA unrelated to it.
  for (const TlsRoots& roots : {TlsRoots(), TlsRoots::from_pem(stranger.root_pem)}) {
    Exchange bad = exchange(client_with(5s, 10, roots), get(server.url("/hello")));
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(*bad.error, HasSubstr("certificate verify failed"));
  }
  // Counts just the two accepted exchanges; a failed verification ends the connection before a
  // request goes out.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(TlsRoots, BuiltinListIsCompiledIn) {
  const auto pem = builtin_root_certificates();
  // A loose lower bound that tells a real list from an empty or token one without fixing its exact
  // size.
  EXPECT_GT(pem.size(), 100000u);
  EXPECT_THAT(std::string(pem.substr(0, 64)), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(TlsRoots().is_builtin());
  EXPECT_EQ(TlsRoots().pem(), pem);
}

TEST(HttpClient, UrlsAndRedirectLocationsAreNormalisedBeforeConnecting) {
  LoopbackHttpServer server;
  const std::string port = std::to_string(server.port());
  const std::string origin = "http://127.0.0.1:" + port;
  server.on("/a", [&](const RecordedRequest&) {
    return ServerReply::redirect(302, "HTTP:\\\\0x7F.1:" + port + "\\b\\..\\c?q=a b#frag");
  });
  server.on("/c", [](const RecordedRequest&) { return ServerReply::text(200, "c"); });
  // Takes its scheme from the redirecting URL; 99999 is above 65535, the highest port number.
  server.on("/bad-port", [](const RecordedRequest&) { return ServerReply::redirect(302, "//127.0.0.1:99999/"); });
  server.on("/ftp", [](const RecordedRequest&) { return ServerReply::redirect(302, "ftp://127.0.0.1/"); });

  // Even without slashes after the scheme, the rest is read as host, port and path.
  Exchange ex = exchange(client_with(5s), get("http:0x7f.1:" + port + "/a"));
  ASSERT_TRUE(ex.ok()) << *ex.error;
  EXPECT_EQ(ex.body, "c");
  EXPECT_EQ(ex.url, origin + "/c?q=a%20b");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/a");
  EXPECT_EQ(seen[1].target, "/c?q=a%20b");
  // Host must carry the normalised address for both spellings, not the hexadecimal form the caller
  // or the redirect used.
  for (const auto& r : seen) EXPECT_EQ(r.header("Host"), "127.0.0.1:" + port);

  ex = exchange(client_with(5s), get(origin + "/bad-port"));
  ASSERT_FALSE(ex.ok());
  // The message names the origin that sent the redirect, without its path, followed by the same
  // reason that a bad URL from the caller would give.
  EXPECT_EQ(*ex.error, "redirect from " + origin + " refused: invalid URL: invalid port number");
  ex = exchange(client_with(5s), get(origin + "/ftp"));
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(*ex.error, "redirect from " + origin + " refused: unsupported URL scheme \"ftp\" (expected http or https)");
}

}  // namespace
}  // namespace node_lib::platform
