#include "testing/upload_redirects.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace node_test {

void expect_upload_redirects(const UploadRedirectKind& kind) {
  struct Case {
    unsigned status;
    bool other_host;
    bool followed;
  };
  const std::vector<Case> cases{
      {301, false, false}, {301, true, false}, {302, false, false}, {302, true, false},
      {303, false, false}, {303, true, false}, {307, false, true},  {307, true, true},
      {308, false, true},  {308, true, true},
  };
  LoopbackHttpServer host(kind.hosts);
  LoopbackHttpServer other(kind.hosts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string landing = "/landed" + std::to_string(i) + kind.tail;
    const std::string target = c.other_host ? other.url(landing) : landing;
    host.on("/c" + std::to_string(i) + kind.tail,
            [status = c.status, target](const RecordedRequest&) { return ServerReply::redirect(status, target); });
    (c.other_host ? other : host).on(landing, [reply = kind.landed](const RecordedRequest&) { return reply; });
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label = std::to_string(c.status) + (c.other_host ? " to another host" : " to the same host");
    const std::string landing = "/landed" + std::to_string(i) + kind.tail;
    const std::optional<std::string> failed = kind.upload(host.url("/c" + std::to_string(i)));

    std::vector<RecordedRequest> sent, landed;
    for (RecordedRequest& r : host.requests()) {
      if (r.path == "/c" + std::to_string(i) + kind.tail) sent.push_back(r);
    }
    for (RecordedRequest& r : (c.other_host ? other : host).requests()) {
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
    ASSERT_EQ(landed.size(), sent.size()) << label;
    EXPECT_EQ(landed[0].method, sent[0].method) << label;
    EXPECT_EQ(landed[0].body_size, sent[0].body_size) << label;
    EXPECT_EQ(landed[0].body, sent[0].body) << label;
    EXPECT_EQ(landed[0].header("Content-Type"), sent[0].header("Content-Type")) << label;
    EXPECT_FALSE(landed[0].header("Authorization").has_value()) << label;
    EXPECT_FALSE(landed[0].header("Cookie").has_value()) << label;
  }
}

}  // namespace node_test
