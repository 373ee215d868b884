/*
 * Runs one upload for each row of a table of redirect status and target, then compares what the
 * first host received with what the target received. The routes for the whole table are registered
 * before the first upload. Paths carry the row's index, because the rows share the same servers
 * and their request logs are told apart by path alone.
 */
#include "testing/upload_redirects.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace node_test {

void expect_upload_redirects(const UploadRedirectKind& kind) {
  enum class To { same_host, other_host, plain_host };
  struct Case {
    unsigned status;
    To to;
    bool followed;
  };
  const bool tls = kind.hosts.tls.has_value();
  std::vector<Case> cases;
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    // 307 and 308 require the same method and body again, while 301, 302 and 303 allow or ask for
    // a change to GET, which would lose the upload.
    const bool resends = status == 307 || status == 308;
    cases.push_back({status, To::same_host, resends && kind.follows});
    cases.push_back({status, To::other_host, resends && kind.follows});
    // Without TLS the other host already speaks plain http, so this row would add nothing: the
    // table has 10 rows then, and 15 with TLS.
    if (tls) cases.push_back({status, To::plain_host, false});
  }
  LoopbackHttpServer host(kind.hosts);
  LoopbackHttpServer other(kind.hosts);
  LoopbackHttpServer plain;
  auto target_host = [&](const Case& c) -> LoopbackHttpServer& {
    return c.to == To::same_host ? host : c.to == To::other_host ? other : plain;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string landing = "/landed" + std::to_string(i) + kind.tail;
    // A redirect on the same host is given as a bare path, one to another host as a full URL, so
    // both forms of target are covered. With the tail "/artifacts/f" and no TLS, row 3 is 302 to
    // the other host: /c3/artifacts/f points to /landed3/artifacts/f there.
    const std::string target = c.to == To::same_host ? landing : target_host(c).url(landing);
    host.on("/c" + std::to_string(i) + kind.tail,
            [status = c.status, target](const RecordedRequest&) { return ServerReply::redirect(status, target); });
    target_host(c).on(landing, [reply = kind.landed](const RecordedRequest&) { return reply; });
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label = std::to_string(c.status) + (c.to == To::same_host    ? " to the same host"
                                                          : c.to == To::other_host ? " to another host"
                                                                                   : " to a plain http host");
    const std::string landing = "/landed" + std::to_string(i) + kind.tail;
    // The base goes in without the tail, which the upload appends itself.
    const std::optional<std::string> failed = kind.upload(host.url("/c" + std::to_string(i)));

    std::vector<RecordedRequest> sent, landed;
    for (RecordedRequest& r : host.requests()) {
      if (r.path == "/c" + std::to_string(i) + kind.tail) sent.push_back(r);
    }
    for (RecordedRequest& r : target_host(c).requests()) {
      if (r.path == landing) landed.push_back(r);
    }
    ASSERT_FALSE(sent.empty()) << label;
    if (!c.followed) {
      ASSERT_TRUE(failed.has_value()) << label << ": an unfollowed redirect reported success";
      EXPECT_EQ(*failed, kind.refused(c.status)) << label;
      EXPECT_TRUE(landed.empty()) << label;
      continue;
    }
    ASSERT_FALSE(failed.has_value()) << label << ": " << *failed;
    // The counts are compared with each other, not with 1, so an upload made of several requests
    // passes when as many landed; the details are checked on the first pair.
    ASSERT_EQ(landed.size(), sent.size()) << label;
    EXPECT_EQ(landed[0].method, sent[0].method) << label;
    EXPECT_EQ(landed[0].body_size, sent[0].body_size) << label;
    EXPECT_EQ(landed[0].body, sent[0].body) << label;
    EXPECT_EQ(landed[0].header("Content-Type"), sent[0].header("Content-Type")) << label;
    EXPECT_FALSE(landed[0].header("Authorization").has_value()) << label;
    EXPECT_FALSE(landed[0].header("Cookie").has_value()) << label;
  }
  // Looks at the plain host's whole log, so a request on a path outside the table is noticed too.
  EXPECT_TRUE(plain.requests().empty()) << "nothing reached the plain http host";
}

}  // namespace node_test
