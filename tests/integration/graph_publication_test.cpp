// Live publication against a loopback HTTPS relay: snapshots and their limits, the publications PUT,
// deferral and resending, preview pacing on a clock the test moves, and the queue's end.
#include "graph/publication.hpp"

#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "support/sha256.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace node_lib::graph::publication {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using node_test::RecordedRequest;
using node_test::ServerReply;
using node_test::run_async;
using protocol::GraphRunArtifact;
using namespace std::chrono_literals;

// Upper bound for one `run_async` call. A run that exceeds it gives an empty outer result, which
// the tests check before they look at the inner status.
constexpr std::chrono::milliseconds kLimit = 60s;

// A clock that moves only when the test says so; records every sleep the task asks for.
class ManualClock final : public PublicationClock {
 public:
  // Time starts at a fixed 100 hours past the epoch, so due times depend on `advance` and not on
  // the machine's clock.
  ManualClock() : watch_(async::make_watch(async::Clock::time_point{} + 100h)) {}

  async::Clock::time_point now() const override { return watch_.first.get(); }
  async::Awaitable<void> sleep_until(async::Clock::time_point t) override {
    {
      // The sleep is recorded before the wait begins, so a test can see that the task is waiting
      // while time still stands still. The block releases the mutex before the coroutine suspends.
      std::lock_guard lock(m_);
      sleeps_.push_back(t);
    }
    auto reader = watch_.first.subscribe();
    auto due = [t](const async::Clock::time_point& now) { return now >= t; };
    auto reached = co_await reader.wait_for(due);
    (void)reached;
  }

  // Changes the time inside the watch, so a sleeper checks its `now >= t` condition again. A step
  // that falls short of `t` leaves it asleep.
  void advance(async::Duration d) {
    watch_.first.send_modify([d](async::Clock::time_point& now) { now += d; });
  }
  std::vector<async::Clock::time_point> sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }

 private:
  std::pair<async::WatchSender<async::Clock::time_point>, async::WatchReceiver<async::Clock::time_point>> watch_;
  mutable std::mutex m_;
  std::vector<async::Clock::time_point> sleeps_;
};

// Gives repeatable contents that differ by salt. With salt 1, byte 0 is 1, byte 1 is 8 and byte
// 1024 is 7168 + 1 + 1 = 7170, which is 2 after the mask. Without `i / 1024` each kibibyte would
// equal the one before, since 7 * 1024 is a multiple of 256.
std::string bytes_of(std::size_t size, char salt) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 1024 + salt) & 0xff);
  return s;
}

class GraphPublication : public ::testing::Test {
 protected:
  GraphPublication() : ca_(node_test::make_test_ca()), server_(options(ca_)) {
    fs::create_directories(run_);
    // Publications are answered from `publication_statuses_` in order, then with 200. The list is
    // read at each request, so a test can fill it after construction: {500} refuses the first PUT
    // and accepts the second.
    server_.on("/jobs/j1/publications", [this](const RecordedRequest&) {
      std::lock_guard lock(m_);
      const std::size_t n = publication_answers_++;
      return ServerReply::text(n < publication_statuses_.size() ? publication_statuses_[n] : 200, "ok");
    });
  }

  static node_test::ServerOptions options(const node_test::TestCa& ca) {
    node_test::ServerOptions o;
    o.tls = ca.server;
    return o;
  }

  platform::TlsRoots roots() const { return platform::TlsRoots::from_pem(ca_.root_pem); }
  std::string base() const { return server_.url("/jobs/j1//"); }  // trailing "/"s are dropped

  Publisher publisher() { return Publisher(base(), run_, *publication_client(roots())); }

  // The log callback writes into the fixture, so the fixture must outlive the queue that holds
  // these options. The lock is shared with `log()`, which the tests poll while the task may be
  // writing.
  PublicationOptions queue_options(std::shared_ptr<PublicationClock> clock = nullptr) {
    PublicationOptions o;
    o.roots = roots();
    o.clock = std::move(clock);
    o.log = [this](std::string line) {
      std::lock_guard lock(m_);
      log_.push_back(std::move(line));
    };
    return o;
  }

  // Writes `content` at run/<file> and lets the relay take its upload as node `node`'s media.
  std::string media(const std::string& node, const std::string& file, const std::string& content) {
    write(file, content);
    // The node and the content's digest form the upload name, so this handler answers just for
    // these bytes. The same node with other content needs another call.
    const std::string digest = sha256_hex(content);
    server_.on("/jobs/j1/artifacts/_live-" + node + "-" + digest,
               [](const RecordedRequest&) { return ServerReply::text(200, "stored"); });
    return digest;
  }

  // Replaces run.json as a whole. A test that changes a node's state must call this before it
  // sends the event, because the pass works from the record on disk.
  void run_record(const Json& record) { write("run.json", record.dump()); }

  // Writes run/<file>, making its directories.
  void write(const std::string& file, const std::string& content) {
    fs::create_directories((run_ / file).parent_path());
    node_test::write_text(run_ / file, content);
  }

  // A preview event carries a path and a type but no digest, unlike an output, whose declaration
  // has one to be checked against.
  static Json preview(const std::string& node, const std::string& file) {
    return {{"type", "preview_ready"}, {"node_id", node}, {"artifact", {{"path", file}, {"content_type", "image/png"}}}};
  }

  // Digest and size come from the `content` argument and not from the file, so a test can declare
  // an output that differs from what is on disk.
  static Json output(const std::string& name, const std::string& file, const std::string& content) {
    return {{"name", name},   {"kind", "graph.output"},        {"path", file},
            {"sha256", sha256_hex(content)}, {"size_bytes", content.size()}, {"content_type", "image/png"}};
  }

  std::vector<RecordedRequest> publications() const { return requests_to("/jobs/j1/publications"); }
  std::vector<RecordedRequest> uploads() const { return requests_to("/jobs/j1/artifacts/"); }
  // Keeps PUTs alone, so status queries made with other methods don't count. The trailing slash in
  // the prefix used by `uploads` also keeps "/jobs/j1/artifact-uploads/" out.
  std::vector<RecordedRequest> requests_to(const std::string& prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == "PUT" && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  static Json body_of(const RecordedRequest& r) { return Json::parse(r.body); }
  static std::vector<std::string> names_in(const RecordedRequest& r) {
    std::vector<std::string> names;
    // The parsed body needs a name: looping over a member of a temporary would leave the loop
    // reading a destroyed object.
    const Json body = body_of(r);
    for (const auto& a : body["artifacts"]) names.push_back(a["name"].get<std::string>());
    return names;
  }

  // Artifacts listed in a body too long to be kept whole: those before "run_manifest".
  static std::size_t listed_count(const RecordedRequest& r) {
    // The manifest repeats the artifact names, so the count has to stop where it begins. If the
    // body was cut before that key, `end` is npos and every match found is counted; a failed
    // search also gives npos and ends the loop.
    const std::size_t end = r.body.find("\"run_manifest\"");
    std::size_t count = 0;
    for (std::size_t at = r.body.find("\"name\":\"_live-"); at < end; at = r.body.find("\"name\":\"_live-", at + 1)) {
      ++count;
    }
    return count;
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(m_);
    return log_;
  }

  // True once `done()` holds, false after a bounded wait.
  static async::Awaitable<bool> until(std::function<bool()> done) {
    // The deadline uses the real clock, so it passes even while a `ManualClock` stands still.
    // Twenty seconds is well inside `kLimit`, so a missed condition shows up as a false result in
    // the test rather than as a run cut off from outside.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      co_await async::sleep_for(5ms);
    }
    co_return true;
  }
  async::Awaitable<bool> until_publications(std::size_t count) {
    // The condition is built as a named `std::function` and handed over by value, so `until` owns
    // a copy for as long as it is suspended. The two helpers below do the same.
    std::function<bool()> done = [this, count] { return publications().size() >= count; };
    const bool seen = co_await until(done);
    co_return seen;
  }
  async::Awaitable<bool> until_sleeps(std::shared_ptr<ManualClock> clock, std::size_t count) {
    std::function<bool()> done = [clock, count] { return clock->sleeps().size() >= count; };
    const bool seen = co_await until(done);
    co_return seen;
  }
  async::Awaitable<bool> until_logged(std::size_t count) {
    std::function<bool()> done = [this, count] { return log().size() >= count; };
    const bool seen = co_await until(done);
    co_return seen;
  }

  // Publishes blur's "p1.png", shows "p2.png" 100 ms later and returns once the task waits to publish it.
  async::Awaitable<bool> second_preview_waiting(PublicationQueue* queue, std::shared_ptr<ManualClock> clock) {
    queue->observe(preview("blur", "p1.png"));
    // The first publication must reach the relay before the second preview is shown. Otherwise the
    // newer preview could replace the older one, and there would be no earlier publication to be
    // paced against.
    const bool first = co_await until_publications(1);
    // If the first preview went out at time 0, the second appears at 100 ms and is due at 1 s, so
    // callers move the clock by the remaining 900 ms.
    clock->advance(100ms);
    queue->observe(preview("blur", "p2.png"));
    const bool waiting = co_await until_sleeps(clock, 1);
    co_return first && waiting;
  }

  node_test::TestCa ca_;
  node_test::LoopbackHttpServer server_;
  node_test::TempDir dir_;
  fs::path run_ = dir_ / "run";
  // Guards the three members below, which the relay's handler and the log callback change while
  // tests read. It is mutable because the const `log()` locks it too.
  mutable std::mutex m_;
  std::vector<unsigned> publication_statuses_;
  std::size_t publication_answers_ = 0;
  std::vector<std::string> log_;
};

// The preview file and its upload handler are both in place, so the lack of a run.json is the one
// reason for sending nothing. The pass still counts as a success, not as an error to be deferred.
TEST_F(GraphPublication, PassWithoutRunRecordSendsNothing) {
  media("blur", "p.png", "preview");
  auto p = publisher();
  auto st = run_async(p.pass(preview("blur", "p.png")), kLimit);
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GraphPublication, PutBodyListsTheArtifactsInRecordOrderAndTheRebuiltRecordWithSortedKeys) {
  // Both contents are 15 bytes long, which gives the `size_bytes` of 15 in the expected records
  // and the total of 30 bytes in the counters.
  const std::string out_content = "finished output";
  const std::string out_digest = media("merge", "out/final.png", out_content);
  const std::string p_digest = media("blur", "p.png", "blurred preview");
  // Keys written out of order; "outputs" holds what the worker declared so far.
  node_test::write_text(run_ / "run.json",
                        R"({"state":"running","nodes":[)"
                        R"({"state":"finished","id":"merge","artifacts":[)" +
                            output("final", "out/final.png", out_content).dump() +
                            R"(]},{"id":"blur","state":"running","artifacts":[{"path":"old.png"}]},)"
                            R"({"id":"idle","state":"pending","zeta":1,"alpha":2}],)"
                            R"("outputs":[{"path":"out/final.png"}],"contract_version":"v1"})");
  auto p = publisher();
  auto st = run_async(p.pass(preview("blur", "p.png")), kLimit);
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st) << st->error().message();
  const auto sent = publications();
  ASSERT_EQ(sent.size(), 1u);
  // The manifest's form of merge's output: keys in alphabetical order, the kind changed from
  // "graph.output" to "graph.node-output", and name and path built from the digest instead of the
  // worker's own "final" and "out/final.png".
  const std::string merge_record = R"({"content_type":"image/png","kind":"graph.node-output","name":"_live-merge-)" +
                                   out_digest + R"(","path":".relay-publications/)" + out_digest +
                                   R"(","sha256":")" + out_digest + R"(","size_bytes":15})";
  const std::string blur_record = R"({"content_type":"image/png","kind":"graph.preview","name":"_live-blur-)" +
                                  p_digest + R"(","path":".relay-publications/)" + p_digest + R"(","sha256":")" +
                                  p_digest + R"(","size_bytes":15})";
  // The request's own artifacts are records in their member order; the manifest's are untyped.
  const auto in_record_order = [](const std::string& name, const std::string& kind, const std::string& digest) {
    return R"({"name":")" + name + R"(","kind":")" + kind + R"(","path":".relay-publications/)" + digest +
           R"(","content_type":"image/png","size_bytes":15,"sha256":")" + digest + R"("})";
  };
  // The comparison is on text, not on parsed JSON, so member order counts. In the manifest blur's
  // "old.png" entry gives way to the new preview, idle gains no artifacts member, and the outputs
  // declared so far are sent as an empty list.
  EXPECT_EQ(sent[0].body, R"({"artifacts":[)" + in_record_order("_live-merge-" + out_digest, "graph.node-output", out_digest) +
                              "," + in_record_order("_live-blur-" + p_digest, "graph.preview", p_digest) +
                              R"(],"run_manifest":{"contract_version":"v1","nodes":[)"
                              R"({"artifacts":[)" + merge_record + R"(],"id":"merge","state":"finished"},)"
                              R"({"artifacts":[)" + blur_record + R"(],"id":"blur","state":"running"},)"
                              R"({"alpha":2,"id":"idle","state":"pending","zeta":1}],)"
                              R"("outputs":[],"state":"running"}})");
  EXPECT_EQ(sent[0].target, "/jobs/j1/publications");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Both media went up as artifacts; their snapshot copies are gone again.
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_FALSE(fs::exists(run_ / kSnapshotDir / out_digest));
  EXPECT_FALSE(fs::exists(run_ / kSnapshotDir / "pending"));
  // 15 + 15 = 30 bytes, sent as one part for each of the two media, with nothing in the last two
  // counters.
  EXPECT_EQ(p.counters(), (GraphUploadMetrics{30, 2, 0, 0}));
}

TEST_F(GraphPublication, ASnapshotRedirectedToPlainHttpIsNotSentThereAndNothingIsPublished) {
  node_test::LoopbackHttpServer plain;
  const std::string digest = media("blur", "p.png", "blurred preview");
  const std::string upload = "/jobs/j1/artifacts/_live-blur-" + digest;
  // The plain server would accept the upload, so if the client did follow the redirect, the
  // request would be recorded there and the last check would fail.
  plain.on(upload, [](const RecordedRequest&) { return ServerReply::text(200, "stored"); });
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would carry the media over an unencrypted connection.
  server_.on(upload, [&](const RecordedRequest&) { return ServerReply::redirect(307, plain.url(upload)); });
  run_record({{"nodes", {{{"id", "blur"}, {"state", "running"}}}}});
  auto p = publisher();
  auto st = run_async(p.pass(preview("blur", "p.png")), kLimit);
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(),
            "graph artifact upload failed for _live-blur-" + digest + ": HTTP 307 Temporary Redirect");
  EXPECT_EQ(uploads().size(), 1u) << "one attempt: a redirect is not retried";
  EXPECT_TRUE(publications().empty());
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(GraphPublication, PreviewOfSixteenMebibytesPassesOneByteMoreIsRefused) {
  // Exactly at the limit, which is still allowed. The next file is one byte longer and has another
  // salt; the relay is ready to take both, so a refusal can come from the node alone.
  const std::string big = bytes_of(kMaxPreviewBytes, 1);
  media("blur", "big.png", big);
  media("blur", "bigger.png", bytes_of(kMaxPreviewBytes + 1, 2));
  run_record({{"nodes", {{{"id", "blur"}, {"state", "running"}}}}});
  auto p = publisher();
  auto first = run_async(p.pass(preview("blur", "big.png")), kLimit);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << first->error().message();
  ASSERT_EQ(publications().size(), 1u);
  EXPECT_EQ(body_of(publications()[0])["artifacts"][0]["size_bytes"], kMaxPreviewBytes);
  // An unchanged request count after the second pass shows that the size is judged before anything
  // is sent, status queries included.
  const auto before = server_.requests().size();
  auto second = run_async(p.pass(preview("blur", "bigger.png")), kLimit);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message(), "intermediate preview exceeds 16 MiB");
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_FALSE(fs::exists(run_ / kSnapshotDir / "pending"));
}

TEST_F(GraphPublication, SnapshotErrors) {
  node_test::write_text(run_ / "p.png", "x");
  node_test::write_text(dir_ / "outside.png", "secret");
  // The link itself lies inside the run directory but its target does not, so a check of the
  // path's text alone would let it through. The "../outside.png" case reaches the same file
  // directly.
  fs::create_symlink(dir_ / "outside.png", run_ / "link.png");
  struct Case {
    Json media;
    bool preview;
    std::string error;
  };
  // A member of the wrong type is handled like an absent one, as with the path 5 and the digest 1.
  // The last digest has the right length but doesn't belong to "x", so it gets as far as the copy
  // and fails on comparison. The flag is true for previews, which need no digest.
  const std::vector<Case> cases = {
      {{{"content_type", "image/png"}}, true, "media event is missing a path"},
      {{{"path", 5}}, false, "media event is missing a path"},
      {{{"path", "link.png"}}, true, "graph artifact escapes the run directory"},
      {{{"path", "../outside.png"}}, false, "graph artifact escapes the run directory"},
      {{{"path", "p.png"}}, false, "completed media is missing a digest"},
      {{{"path", "p.png"}, {"sha256", 1}}, false, "completed media is missing a digest"},
      {{{"path", "p.png"}, {"sha256", std::string(64, 'a')}}, false, "media changed during snapshot"},
  };
  auto p = publisher();
  for (const auto& c : cases) {
    auto r = run_async(p.snapshot("n", c.media, c.preview), kLimit);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << c.media.dump();
    EXPECT_EQ(r->error().message(), c.error) << c.media.dump();
    // Checked after each case, since a leftover temporary copy would otherwise be noticed only at
    // the end without showing which error left it behind.
    EXPECT_FALSE(fs::exists(run_ / kSnapshotDir / "pending")) << c.media.dump();
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Serves the contents in turn to each reader of the FIFO at `path`, the next only once the last reader
// has closed it: the file changes between the node's verification and its copy.
class ChangingFifo {
 public:
  ChangingFifo(fs::path path, std::vector<std::string> contents) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // The watch is in place before the writer thread starts, so the first reader's close can't be
    // missed. IN_CLOSE_NOWRITE reports closes of descriptors opened for reading; the writer's own
    // close is a different event and doesn't wake it.
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify_ < 0 || ::inotify_add_watch(notify_, path_.c_str(), IN_CLOSE_NOWRITE) < 0) {
      throw std::runtime_error("inotify failed");
    }
    thread_ = std::thread([this, contents = std::move(contents)] {
      const auto end = std::chrono::steady_clock::now() + 30s;
      for (const auto& content : contents) {
        int fd = -1;
        // Opening a FIFO for writing without blocking fails until a reader has it open, so the
        // loop tries again every millisecond. A blocking open could hang with no reader, and the
        // destructor's join would hang with it.
        while (fd < 0 && !stop_ && std::chrono::steady_clock::now() < end) {
          fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) std::this_thread::sleep_for(1ms);
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        (void)!::write(fd, content.data(), content.size());
        served_ += 1;
        ::close(fd);
        // Opening again too early could hand the next content to the same reader, which would then
        // see "AB" as one file instead of "A" and, on its next open, "B".
        if (!reader_closed(end)) return;
      }
    });
  }
  ~ChangingFifo() {
    // The flag must be set before the join, or the thread could keep waiting until its 30 seconds
    // are over. The descriptor is closed after the join because the thread still polls it.
    stop_ = true;
    thread_.join();
    ::close(notify_);
  }
  int served() const { return served_; }

 private:
  // Waits for a reader's close of the FIFO.
  bool reader_closed(std::chrono::steady_clock::time_point end) {
    alignas(inotify_event) char buffer[4096];
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{notify_, POLLIN, 0};
      // The 20 ms timeout limits how late a stop request is noticed. The descriptor is
      // non-blocking, so the read can't hang even if poll reported an event that is no longer
      // there.
      if (::poll(&p, 1, 20) > 0 && ::read(notify_, buffer, sizeof buffer) > 0) return true;
    }
    return false;
  }

  fs::path path_;
  int notify_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST_F(GraphPublication, OutputChangedDuringSnapshotLeavesNoPendingFile) {
  // The record declares the digest of "A". The first read, for verification, gets "A" and passes;
  // the second, for the copy, gets "B" and no longer matches.
  ChangingFifo fifo(run_ / "out.png", {"A", "B"});
  run_record({{"nodes", {{{"id", "merge"}, {"state", "finished"}, {"artifacts", {output("o", "out.png", "A")}}}}}});
  auto p = publisher();
  auto st = run_async(p.pass({{"type", "node_finished"}, {"node_id", "merge"}}), kLimit);
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "media changed during snapshot");
  // Two contents served show that the failure came from the second read. Had verification failed,
  // the file would have been read once.
  EXPECT_EQ(fifo.served(), 2);
  EXPECT_TRUE(fs::is_directory(run_ / kSnapshotDir));
  EXPECT_FALSE(fs::exists(run_ / kSnapshotDir / "pending"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(p.published().empty());
}

TEST_F(GraphPublication, CompletedOutputMustMatchItsDeclaration) {
  // The file holds "actual" while the record describes "declared", so size and digest both differ.
  // This fails at verification, with a message of its own, before any copy is made. The event
  // names no node; the output is found through the run record.
  node_test::write_text(run_ / "out.png", "actual");
  run_record({{"nodes", {{{"id", "merge"}, {"state", "finished"}, {"artifacts", {output("o", "out.png", "declared")}}}}}});
  auto p = publisher();
  auto st = run_async(p.pass({{"type", "node_finished"}}), kLimit);
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "graph artifact verification failed for out.png");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GraphPublication, PublicationLimitOfPublishedEntries) {
  // The node's cap is 2048 entries; reaching it takes one relay exchange per entry, too slow for a
  // sanitizer run, so the same rule is shown with a cap of 16.
  static_assert(kMaxPublished == 2048);
  constexpr std::size_t kCap = 16;
  // kCap - 1 finished outputs (the relay already holds each, so one status query apiece) and one preview.
  Json items = Json::array();
  // With a cap of 16 this runs for 0 to 14, giving 15 outputs, and leaves one place for the
  // preview.
  for (std::size_t i = 0; i + 1 < kCap; ++i) {
    const std::string content = "output " + std::to_string(i);
    const std::string file = "out/" + std::to_string(i) + ".bin";
    write(file, content);
    const std::string digest = sha256_hex(content);
    // The relay reports the content as complete under its digest and size, so the node has no
    // reason to send it again. Each such output then counts as one reused part.
    const std::string status = R"({"complete":true,"sha256":")" + digest + R"(","size_bytes":)" +
                               std::to_string(content.size()) + R"(,"part_count":1,"parts":[]})";
    server_.on("/jobs/j1/artifact-uploads/" + digest,
               [status](const RecordedRequest&) { return ServerReply::text(200, status, "application/json"); });
    items.push_back(output("o" + std::to_string(i), file, content));
  }
  media("blur", "p.png", "preview one");
  media("blur", "q.png", "preview two");
  run_record({{"nodes", {{{"id", "many"}, {"state", "finished"}, {"artifacts", items}}, {{"id", "blur"}, {"state", "running"}}}}});
  // The last argument lowers the cap for this publisher; the other tests leave it at its default.
  Publisher p(base(), run_, *publication_client(roots()), kCap);
  auto first = run_async(p.pass(preview("blur", "p.png")), kLimit);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << first->error().message();
  // 15 outputs and 1 preview fill the cap exactly, and that pass still succeeds. The limit bites
  // on the next preview, not on reaching it.
  ASSERT_EQ(p.published().size(), kCap);
  ASSERT_EQ(publications().size(), 1u);
  EXPECT_EQ(listed_count(publications()[0]), kCap);
  EXPECT_EQ(p.counters().parts_reused, kCap - 1);
  const auto before = server_.requests().size();

  // A new preview, and the same one again (its name already published): both refused.
  for (const char* file : {"q.png", "p.png"}) {
    auto refused = run_async(p.pass(preview("blur", file)), kLimit);
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused) << file;
    EXPECT_EQ(refused->error().message(), "graph publication limit reached") << file;
  }
  EXPECT_EQ(server_.requests().size(), before);

  // Published outputs are still listed, without a snapshot or an upload.
  auto again = run_async(p.pass({{"type", "node_finished"}, {"node_id", "other"}}), kLimit);
  ASSERT_TRUE(again);
  // This event brings no preview, so the full list is no obstacle. The sixteenth entry is blur's
  // earlier preview, which stays listed along with the outputs.
  ASSERT_TRUE(*again) << again->error().message();
  ASSERT_EQ(publications().size(), 2u);
  EXPECT_EQ(listed_count(publications()[1]), kCap);
  // The one extra request is the publications PUT itself.
  EXPECT_EQ(server_.requests().size(), before + 1);
}

TEST_F(GraphPublication, ServerErrorDefersAndTheNextPassResendsTheWholePicture) {
  publication_statuses_ = {500};
  const std::string out_content = "merged";
  const std::string out_digest = media("merge", "o.png", out_content);
  const std::string p_digest = media("blur", "p.png", "preview");
  run_record({{"nodes",
               {{{"id", "merge"}, {"state", "finished"}, {"artifacts", {output("o", "o.png", out_content)}}},
                {{"id", "blur"}, {"state", "running"}}}}});
  // The lambda needs a name because its captures live in the lambda object and not in the
  // coroutine's frame. It has to exist until `run_async` returns, and the other tests here keep to
  // the same form.
  auto body = [&]() -> async::Awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, base(), run_, queue_options());
    EXPECT_TRUE(queue);
    // The fatal ASSERT macros use a plain return, which a coroutine doesn't allow, so a failed
    // start is reported with EXPECT and left by hand.
    if (!queue) co_return;
    queue->observe(preview("blur", "p.png"));
    // The log line shows that the first pass has ended in failure. Sending the next event sooner
    // could let the two be handled together, and there would be no resend to observe.
    const bool logged = co_await until_logged(1);
    EXPECT_TRUE(logged);
    // Any later event: the relay gets both media again, taken from what was published.
    queue->observe({{"type", "node_finished"}, {"node_id", "elsewhere"}});
    const bool resent = co_await until_publications(2);
    EXPECT_TRUE(resent);
    auto metrics = co_await std::move(*queue).finish();
    // "merged" has 6 bytes and "preview" 7, so 13 in two parts. The uploads count although the
    // publication that followed them was refused, and they count once although it was sent again.
    EXPECT_EQ(metrics, (GraphUploadMetrics{13, 2, 0, 0}));
  };
  ASSERT_TRUE(run_async(body(), kLimit));
  EXPECT_THAT(log(), ::testing::ElementsAre("Graph media publication deferred: graph publication failed: 500 "
                                            "Internal Server Error\n"));
  const auto sent = publications();
  ASSERT_EQ(sent.size(), 3u);  // the deferred one, the resend and the flush
  const std::vector<std::string> both = {"_live-merge-" + out_digest, "_live-blur-" + p_digest};
  EXPECT_EQ(names_in(sent[0]), both);
  EXPECT_EQ(names_in(sent[1]), both);
  // The second event brings no preview of its own, so an identical body shows that the earlier one
  // was kept.
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(uploads().size(), 2u);  // nothing was uploaded twice
}

TEST_F(GraphPublication, PreviewsArePacedAndTheNewestWins) {
  run_record({{"nodes", {{{"id", "blur"}, {"state", "running"}}}}});
  const std::string d1 = media("blur", "p1.png", "first");
  const std::string d2 = media("blur", "p2.png", "second");
  const std::string d3 = media("blur", "p3.png", "third");
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  auto body = [&]() -> async::Awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, base(), run_, queue_options(clock));
    EXPECT_TRUE(queue);
    if (!queue) co_return;
    const bool waiting = co_await second_preview_waiting(&*queue, clock);
    EXPECT_TRUE(waiting);
    queue->observe(preview("blur", "p3.png"));  // arrives during the wait
    // Real time passes here while the test's clock stays at 100 ms. It gives the task a chance to
    // take in the third preview and shows that nothing is sent before the due time.
    co_await async::sleep_for(50ms);
    EXPECT_EQ(publications().size(), 1u);
    clock->advance(900ms);  // one second after the first
    const bool second = co_await until_publications(2);
    EXPECT_TRUE(second);
    auto metrics = co_await std::move(*queue).finish();
    // The first and third previews were uploaded. The second was replaced while waiting and never
    // left the node.
    EXPECT_EQ(metrics.parts_uploaded, 2u);
  };
  ASSERT_TRUE(run_async(body(), kLimit));
  // The second preview was due one second after the first; the third took its place.
  EXPECT_THAT(clock->sleeps(), ::testing::ElementsAre(start + 1s));
  const auto sent = publications();
  // The flush at the end may add a publication, so the count has a lower bound only and the checks
  // look at the first two.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_THAT(names_in(sent[0]), ::testing::ElementsAre("_live-blur-" + d1));
  EXPECT_THAT(names_in(sent[1]), ::testing::ElementsAre("_live-blur-" + d3));
  for (const auto& u : uploads()) EXPECT_NE(u.path, "/jobs/j1/artifacts/_live-blur-" + d2);
  EXPECT_TRUE(log().empty());
}

TEST_F(GraphPublication, NodeFinishedTakesOverDuringThePreviewWait) {
  run_record({{"nodes", {{{"id", "blur"}, {"state", "running"}}}}});
  media("blur", "p1.png", "first");
  const std::string d2 = media("blur", "p2.png", "second");
  const std::string out_digest = media("blur", "out.png", "final");
  auto clock = std::make_shared<ManualClock>();
  auto body = [&]() -> async::Awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, base(), run_, queue_options(clock));
    EXPECT_TRUE(queue);
    if (!queue) co_return;
    const bool waiting = co_await second_preview_waiting(&*queue, clock);
    EXPECT_TRUE(waiting);
    // The record is rewritten before the event is sent. With the old record still on disk, the
    // pass would find blur running and no output to publish.
    run_record({{"nodes", {{{"id", "blur"}, {"state", "finished"}, {"artifacts", {output("o", "out.png", "final")}}}}}});
    queue->observe({{"type", "node_finished"}, {"node_id", "blur"}});
    clock->advance(900ms);
    const bool second = co_await until_publications(2);
    EXPECT_TRUE(second);
    auto metrics = co_await std::move(*queue).finish();
    // Two parts are the first preview and the final output; the waiting preview was dropped before
    // its upload.
    EXPECT_EQ(metrics.parts_uploaded, 2u);
  };
  ASSERT_TRUE(run_async(body(), kLimit));
  const auto sent = publications();
  ASSERT_GE(sent.size(), 2u);
  const Json second = body_of(sent[1]);
  // One entry, although blur's first preview had been published before: once the node has an
  // output, that takes the preview's place in the list.
  ASSERT_EQ(second["artifacts"].size(), 1u);
  EXPECT_EQ(second["artifacts"][0]["name"], "_live-blur-" + out_digest);
  EXPECT_EQ(second["artifacts"][0]["kind"], "graph.node-output");
  for (const auto& u : uploads()) EXPECT_NE(u.path, "/jobs/j1/artifacts/_live-blur-" + d2);
}

TEST_F(GraphPublication, ObserveIgnoresEventsItDoesNotWatch) {
  run_record({{"nodes", {{{"id", "blur"}, {"state", "running"}}, {{"id", "sharpen"}, {"state", "running"}}}}});
  media("blur", "b.png", "blur media");
  const std::string s_digest = media("sharpen", "s.png", "sharpen media");
  auto body = [&]() -> async::Awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, base(), run_, queue_options());
    EXPECT_TRUE(queue);
    if (!queue) co_return;
    // Each would publish the blur media if the task saw it.
    Json progress = preview("blur", "b.png");
    // Everything but the type stays a valid preview, so the type alone must cause it to be
    // ignored. The array below wraps a valid event to show that events inside a list aren't looked
    // at.
    progress["type"] = "progress";
    queue->observe(progress);
    queue->observe(Json::array({preview("blur", "b.png")}));
    // Leaves time for a wrongly accepted event to be published on its own, before the sharpen
    // preview arrives and could hide it.
    co_await async::sleep_for(100ms);
    queue->observe(preview("sharpen", "s.png"));
    const bool sent = co_await until_publications(1);
    EXPECT_TRUE(sent);
    // Cancelled rather than finished, because the flush would send another publication and upset
    // the exact count of one below.
    co_await std::move(*queue).cancel();
  };
  ASSERT_TRUE(run_async(body(), kLimit));
  const auto sent = publications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(names_in(sent[0]), ::testing::ElementsAre("_live-sharpen-" + s_digest));
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(GraphPublication, FinishFlushesAndReturnsTheCounters) {
  const std::string content = bytes_of(9'000'000, 3);  // two parts
  media("merge", "o.bin", content);
  run_record({{"nodes", {{{"id", "merge"}, {"state", "finished"}, {"artifacts", {output("o", "o.bin", content)}}}}}});
  // No event is observed in this test, so whatever is sent comes from `finish`, which reads the
  // run record itself.
  auto body = [&]() -> async::Awaitable<GraphUploadMetrics> {
    const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, base(), run_, queue_options());
    EXPECT_TRUE(queue);
    if (!queue) co_return GraphUploadMetrics{};
    auto metrics = co_await std::move(*queue).finish();  // the flush alone publishes the output
    co_return metrics;
  };
  auto metrics = run_async(body(), kLimit);
  ASSERT_TRUE(metrics);
  // All 9,000,000 bytes are counted once, over two parts.
  EXPECT_EQ(*metrics, (GraphUploadMetrics{9'000'000, 2, 0, 0}));
  ASSERT_EQ(publications().size(), 1u);
  EXPECT_EQ(body_of(publications()[0])["artifacts"][0]["kind"], "graph.node-output");
}

// A clock whose wait fails the way a cancelled wait does, as an aborted task's would.
class AbortingClock final : public PublicationClock {
 public:
  // Earlier at every reading, so that the first preview already has to wait.
  async::Clock::time_point now() const override { return async::Clock::time_point{} + 1h - 1min * calls_++; }
  async::Awaitable<void> sleep_until(async::Clock::time_point) override {
    throw boost::system::system_error(asio::error::operation_aborted);
    // Never reached, but it makes the function a coroutine. The exception is then thrown when the
    // task awaits the sleep, as with a real cancelled wait, and not at the call.
    co_return;
  }

 private:
  // Mutable because `now()` is const and yet has to count its calls.
  mutable int calls_ = 0;
};

TEST_F(GraphPublication, FinishGivesZerosWhenTheTaskEndedAbnormally) {
  const std::string content = "output";
  media("merge", "o.png", content);
  run_record({{"nodes",
               {{{"id", "merge"}, {"state", "finished"}, {"artifacts", {output("o", "o.png", content)}}},
                {{"id", "blur"}, {"state", "running"}}}}});
  // Written without an upload handler, since in the aborted case the task ends in the wait before
  // this preview could be sent.
  node_test::write_text(run_ / "p.png", "p");
  struct Case {
    const char* name;
    bool faulty_log;
  };
  // Two ways for the task to end early: an exception out of the log callback, and a wait that
  // reports cancellation. `finish` must return zeros for both instead of passing the exception on.
  for (const Case c : {Case{"fault", true}, Case{"aborted", false}}) {
    auto body = [&]() -> async::Awaitable<GraphUploadMetrics> {
      auto options = queue_options();
      if (c.faulty_log) {
        // The first pass uploads, then fails on a missing preview file; logging it throws.
        options.log = [](std::string) { throw std::runtime_error("log sink broke"); };
      } else {
        options.clock = std::make_shared<AbortingClock>();
      }
      const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, base(), run_, std::move(options));
      EXPECT_TRUE(queue);
      if (!queue) co_return GraphUploadMetrics{};
      // The faulty case asks for a file that doesn't exist. Merge's finished output is handled
      // first, so there is already an upload when the error reaches the log.
      Json event = c.faulty_log ? Json{{"type", "artifact_ready"}, {"node_id", "blur"}, {"artifact", {{"path", "gone.png"}}}}
                                : Json(preview("blur", "p.png"));
      queue->observe(event);
      // Gives the task time to break before `finish` is called, so the call meets a task that has
      // already ended.
      co_await async::sleep_for(200ms);
      auto metrics = co_await std::move(*queue).finish();
      co_return metrics;
    };
    auto metrics = run_async(body(), kLimit);
    ASSERT_TRUE(metrics) << c.name;
    // Zeros even in the case where merge's output went up: the counts are lost together with the
    // task that held them.
    EXPECT_EQ(*metrics, GraphUploadMetrics{}) << c.name;
  }
  EXPECT_GE(uploads().size(), 1u);  // the faulty task had uploaded before it broke
}

TEST_F(GraphPublication, CancelStopsAPassWaitingOnASilentRelay) {
  // The node asks for the upload's status under the content's digest before it sends the file, so
  // silence there holds the pass at its first request.
  server_.on("/jobs/j1/artifact-uploads/" + sha256_hex("p"), [](const RecordedRequest&) { return ServerReply::silence(); });
  node_test::write_text(run_ / "p.png", "p");
  run_record({{"nodes", {{{"id", "blur"}, {"state", "running"}}}}});
  auto body = [&]() -> async::Awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, base(), run_, queue_options());
    EXPECT_TRUE(queue);
    if (!queue) co_return;
    queue->observe(preview("blur", "p.png"));
    // Time for the pass to get as far as the silent request, so that the cancel interrupts a pass
    // in progress and not an idle task.
    co_await async::sleep_for(300ms);
    co_await std::move(*queue).cancel();
  };
  // A limit much shorter than `kLimit`: a cancel that waited for the relay's answer would run into
  // it and fail here.
  ASSERT_TRUE(run_async(body(), 10s));
  EXPECT_TRUE(publications().empty());
}

TEST_F(GraphPublication, DeferredLinesCarryNoSignedUrl) {
  // A relay that is gone: the upload's transport error names only the origin.
  std::string dead_base;
  {
    // Started and dropped within the block, so the address is real but its listener is closed and
    // the upload fails in transport.
    node_test::LoopbackHttpServer gone;
    dead_base = gone.url("/jobs/j1/sig=SECRETTOKEN/");
  }
  dead_base.replace(0, 4, "https");
  node_test::write_text(run_ / "p.png", "p");
  run_record({{"nodes", {{{"id", "blur"}, {"state", "running"}}}}});
  auto body = [&]() -> async::Awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto queue = PublicationQueue::start(ex, dead_base, run_, queue_options());
    EXPECT_TRUE(queue);
    if (!queue) co_return;
    queue->observe(preview("blur", "p.png"));
    const bool logged = co_await until_logged(1);
    EXPECT_TRUE(logged);
    auto metrics = co_await std::move(*queue).finish();
    // The connection failed before any part was stored, so every counter is still zero. The task
    // itself ended normally, unlike in the test with the broken log.
    EXPECT_EQ(metrics, GraphUploadMetrics{});
  };
  ASSERT_TRUE(run_async(body(), kLimit));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);  // the flush lists nothing, so sends nothing
  // The base address holds the marker in its path, so a line that quoted the whole address would
  // contain it. The search for "/jobs/" is stricter and fails on any part of the path that begins
  // there.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("Graph media publication deferred: ")) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
    EXPECT_EQ(line.find("SECRETTOKEN"), std::string::npos) << line;
    EXPECT_EQ(line.find("/jobs/"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace node_lib::graph::publication
