// The verified-bundle acknowledgement against a loopback HTTPS relay.
#include "graph/bundle.hpp"
#include "graph/graph_custody.hpp"

#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "testing/async_test.hpp"

#include <gmock/gmock.h>

#include <mutex>
#include <string>
#include <vector>

namespace node_lib::graph_custody {
namespace {

using node_test::RecordedRequest;
using node_test::ServerReply;

// Sixty-four hex digits, the length of a SHA-256 written in hex. The policy carries it, and the
// requests and good replies must repeat it.
const std::string kDigest(64, '7');

class CustodyAcknowledgement : public ::testing::Test {
 protected:
  // `ca_` is declared before `server_`, so it already exists when `options(ca_)` reads its server
  // credentials. The client is given the same CA's root, which lets its TLS handshake with the
  // loopback server succeed.
  CustodyAcknowledgement() : ca_(node_test::make_test_ca()), server_(options(ca_)) {
    client_.emplace(*graph::relay_client(platform::TlsRoots::from_pem(ca_.root_pem)));
  }
  static node_test::ServerOptions options(const node_test::TestCa& ca) {
    node_test::ServerOptions o;
    o.tls = ca.server;
    return o;
  }
  // Answers the acknowledgements with `replies` in turn, then 500s.
  void answer(std::vector<ServerReply> replies) {
    // The handler owns its copy of `replies`, while `seen_` lives in the fixture and is shared
    // with the test body, hence the lock.
    server_.on("/jobs/j/bundle-ack", [this, replies](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return seen_ < replies.size() ? replies[seen_++] : ServerReply::text(500, "no");
    });
  }
  Status acknowledge(std::string base) {
    auto r = node_test::run_async(ExecutionPolicy::acknowledge(ExecutionPolicy{"local-custody.v1", kDigest}, *client_,
                                                               std::move(base)));
    // A run without a result becomes an error with its own text, so tests that compare the message
    // can't mistake it for a refused acknowledgement.
    return r ? *r : Status(make_error("did not finish"));
  }

  node_test::TestCa ca_;
  node_test::LoopbackHttpServer server_;
  std::optional<platform::HttpClient> client_;
  std::mutex mutex_;
  std::size_t seen_ = 0;
};

ServerReply ok_json(std::string body) { return ServerReply::text(200, std::move(body), "application/json"); }

TEST_F(CustodyAcknowledgement, ThirdAttemptSucceeds) {
  // Two different failures come first, a 503 and a well-formed refusal, so both must lead to
  // another attempt. The last reply has an unknown member, which must not spoil it.
  answer({ServerReply::text(503, "busy"), ok_json(R"({"acknowledged":false,"request_sha256":")" + kDigest + R"("})"),
          ok_json(R"({"acknowledged":true,"request_sha256":")" + kDigest + R"(","extra":1})")});
  EXPECT_TRUE(acknowledge(server_.url("/jobs/j//")));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/jobs/j/bundle-ack");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"request_sha256":")" + kDigest + R"("})");
    EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST_F(CustodyAcknowledgement, ThreeBadAnswersFail) {
  struct Case {
    const char* what;
    std::vector<ServerReply> replies;
  };
  const std::string other(64, '8');
  // Each case fills all three attempts with bad answers. The string "true" must not count as the
  // boolean, and the 302 must not be followed.
  const std::vector<Case> cases = {
      {"wrong answers",
       {ok_json(R"({"acknowledged":true,"request_sha256":")" + other + R"("})"), ok_json("not json"),
        ok_json(R"({"acknowledged":"true","request_sha256":")" + kDigest + R"("})")}},
      {"statuses", {ServerReply::text(404, "x"), ServerReply::redirect(302, "/elsewhere"), ServerReply::text(201, "{}")}},
      {"missing members", {ok_json(R"({"acknowledged":true})"), ok_json(R"({"request_sha256":")" + kDigest + R"("})"),
                           ok_json("[]")}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      // After a case `seen_` stands at 3. Without the reset the next case would find 3 < 3 false
      // and get only 500s instead of its own replies.
      seen_ = 0;
    }
    answer(c.replies);
    auto r = acknowledge(server_.url("/jobs/j"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "verified bundle acknowledgement failed") << c.what;
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_, 3u) << c.what;
  }
}

TEST_F(CustodyAcknowledgement, TransportErrorsFailToo) {
  std::uint16_t closed = 0;
  {
    // The server lives for this block alone; its port is read before it goes, which leaves an
    // address whose listener has closed.
    node_test::LoopbackHttpServer gone;
    closed = gone.port();
  }
  auto r = acknowledge("https://127.0.0.1:" + std::to_string(closed) + "/jobs/j");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verified bundle acknowledgement failed");
}

}  // namespace
}  // namespace node_lib::graph_custody
