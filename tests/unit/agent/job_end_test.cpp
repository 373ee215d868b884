// The one end event of a request whose start the page has seen: its own, or its family's when it is
// stopped before it sends one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/job_end.hpp"
#include "fakes/recording_events.hpp"

namespace node_lib::agent {
namespace {

using json = nlohmann::json;

// The kind alone decides the word sent by the destructor when no end was emitted. Note the two
// spellings, "canceled" and "cancelled", and that text and embed report "failed"; each must match
// exactly.
TEST(JobEnd, ARequestStoppedBeforeItsEndEndsInItsFamilysOwnWord) {
  struct Case {
    std::string kind;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"image", "canceled"}, {"music", "canceled"}, {"video", "canceled"}, {"tool", "canceled"},
      {"model-plan", "canceled"}, {"graph", "canceled"}, {"asr", "cancelled"}, {"ocr", "cancelled"},
      {"talk", "cancelled"}, {"text", "failed"}, {"embed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto events = std::make_shared<node_test::RecordingEvents>();
    app::AppHandle app;
    app.events = events;
    { JobEnd stopped(app, "r-1", c.kind); }
    // The inner scope has closed, so the destructor has run and sent the only event so far.
    EXPECT_EQ(events->payloads("node:job"),
              (std::vector<json>{{{"job_id", "r-1"}, {"kind", c.kind}, {"state", c.state}}}));
    {
      JobEnd ended(app, "r-2", c.kind);
      // The first emit settles the end. The second emit and the destructor after it must both send
      // nothing.
      ended.emit(json{{"job_id", "r-2"}, {"kind", c.kind}, {"state", "done"}});
      ended.emit(json{{"job_id", "r-2"}, {"kind", c.kind}, {"state", "failed"}});
    }
    // The recorder still holds the r-1 event at index 0, so r-2 may add exactly one, at index 1.
    const std::vector<json> all = events->payloads("node:job");
    ASSERT_EQ(all.size(), 2u) << "one end each: the request's own wins";
    EXPECT_EQ(all[1].value("state", ""), "done");
  }
}

TEST(JobEnd, AStoppedEndCanCarryMoreThanTheState) {
  auto events = std::make_shared<node_test::RecordingEvents>();
  app::AppHandle app;
  app.events = events;
  // Given a whole payload instead of an id and a kind, the destructor sends it unchanged, with
  // prompt and model included.
  const json canceled{{"job_id", "t-1"}, {"kind", "tool"}, {"state", "canceled"}, {"prompt", "p c"}, {"model", "p"}};
  { JobEnd stopped(app, canceled); }
  EXPECT_EQ(events->payloads("node:job"), std::vector<json>{canceled});
}

}  // namespace
}  // namespace node_lib::agent
