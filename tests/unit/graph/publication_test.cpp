// The worker events a job without a data policy forwards while its media is being published, and the
// events the publication queue takes.
#include "graph/publication.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node_lib::graph::publication {
namespace {

using Json = nlohmann::json;

// A preview or artifact event becomes a node_diagnostic with a fixed message and loses its
// artifact, so nothing points at media that is not yet delivered. Its other keys stay.
TEST(GraphPublicationEvents, PendingEventRewritesMediaEventsOnly) {
  struct Case {
    const char* name;
    Json in;
    Json out;
  };
  // In the second row, sequence 7 and the node id pass through, "old" is overwritten and the
  // artifact is dropped. The artifact is also kept on events of other types, so the type alone
  // decides. Values that are not objects, or whose type is not text, must come back unchanged and
  // not throw.
  const std::vector<Case> cases = {
      {"preview",
       {{"type", "preview_ready"}, {"node_id", "blur"}, {"artifact", {{"path", "p.png"}}}},
       {{"type", "node_diagnostic"}, {"node_id", "blur"}, {"message", "Preparing media for delivery"}}},
      {"artifact keeps other keys",
       {{"type", "artifact_ready"}, {"node_id", "n"}, {"sequence", 7}, {"message", "old"}, {"artifact", 1}},
       {{"type", "node_diagnostic"}, {"node_id", "n"}, {"sequence", 7}, {"message", "Preparing media for delivery"}}},
      {"without artifact", {{"type", "preview_ready"}}, {{"type", "node_diagnostic"}, {"message", "Preparing media for delivery"}}},
      {"finished unchanged",
       {{"type", "node_finished"}, {"node_id", "blur"}, {"artifact", {{"path", "p.png"}}}},
       {{"type", "node_finished"}, {"node_id", "blur"}, {"artifact", {{"path", "p.png"}}}}},
      {"progress unchanged", {{"type", "progress"}, {"artifact", 1}}, {{"type", "progress"}, {"artifact", 1}}},
      {"type not text", {{"type", 3}, {"artifact", 1}}, {{"type", 3}, {"artifact", 1}}},
      {"array unchanged", Json::array({"preview_ready"}), Json::array({"preview_ready"})},
      {"string unchanged", Json("preview_ready"), Json("preview_ready")},
      {"null unchanged", Json(nullptr), Json(nullptr)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pending_event(c.in), c.out) << c.name;
  }
}

TEST(GraphPublicationEvents, WatchedTypes) {
  struct Case {
    Json event;
    bool taken;
  };
  // The match is exact and case-sensitive, and looks only at the type key of an object. An array
  // holding a matching event is not taken, nor is a bare string equal to a watched type.
  const std::vector<Case> cases = {
      {{{"type", "node_finished"}}, true},
      {{{"type", "preview_ready"}, {"node_id", "a"}}, true},
      {{{"type", "artifact_ready"}}, true},
      {{{"type", "progress"}}, false},
      {{{"type", "publication_flush"}}, false},
      {{{"type", "Preview_ready"}}, false},
      {{{"type", nullptr}}, false},
      {{{"kind", "preview_ready"}}, false},
      {Json::array({{{"type", "preview_ready"}}}), false},
      {Json("node_finished"), false},
      {Json(nullptr), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watched(c.event), c.taken) << c.event.dump();
  }
}

TEST(GraphPublicationEvents, StartRefusesAnUploadBaseWithoutHttps) {
  // The context is never run, so the refusal has to come straight from start and not from work
  // queued on the executor.
  boost::asio::io_context ctx;
  for (const char* base : {"http://127.0.0.1:1/jobs/j1", "HTTPS://relay/jobs", "ftp://x", ""}) {
    auto queue = PublicationQueue::start(ctx.get_executor(), base, "/nonexistent");
    ASSERT_FALSE(queue) << base;
    EXPECT_EQ(queue.error().message(), "graph bundle URL must use HTTPS");
  }
}

}  // namespace
}  // namespace node_lib::graph::publication
