// The pure parts of a generation job: the records of a failed job, the rewrite of a cancelled one,
// and the page's "node:job" payloads.
#include "agent/generation_job.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/agent_message.hpp"

namespace node_lib::agent {
namespace {

using protocol::AgentMessage;
using json = nlohmann::json;

json encoded(const AgentMessage& m) { return json::parse(protocol::encode_agent_message(m)); }

// All four places that can carry the output are filled, URLs and data, so a rewrite that missed
// one would show in the comparison.
AgentMessage::Result delivered() {
  AgentMessage::Result r;
  r.job_id = "j";
  r.lease_id = "l";
  r.owner_user_id = "o";
  r.success = true;
  r.image_url = "u";
  r.media_url = "u";
  r.image_data = "d";
  r.media_data = "d";
  r.content_type = "video/mp4";
  r.output_kind = "video";
  r.seed = 7;
  r.generation_time_ms = 12;
  return r;
}

TEST(GenerationJobRecords, ACancelledResultLosesItsOutputButKeepsItsFacts) {
  struct Case {
    std::string kind;
    bool cancelled;
    json expected;
  };
  const json kept = encoded(delivered());
  // The four output keys are absent, not null or empty, and success turns false; the seed, the
  // time and the lease stay.
  const auto cancelled = [](const std::string& error) {
    return json{{"type", "result"},       {"job_id", "j"},           {"lease_id", "l"},
                {"owner_user_id", "o"},   {"success", false},        {"content_type", "video/mp4"},
                {"output_kind", "video"}, {"seed", 7},               {"generation_time_ms", 12},
                {"error", error}};
  };
  const std::vector<Case> cases{
      {"video", false, kept},
      {"video", true, cancelled("video generation cancelled")},
      {"image", true, cancelled("image generation cancelled")},
  };
  // The kind argument words the error and nothing else: with "image" the record still says
  // output_kind "video".
  for (const Case& c : cases) {
    AgentMessage m(delivered());
    suppress_canceled_generation_output(m, c.kind, c.cancelled);
    EXPECT_EQ(encoded(m), c.expected) << c.kind << " " << c.cancelled;
  }
  // Anything but a result stays as it is.
  AgentMessage progress(AgentMessage::Progress{"j", std::nullopt, 1, 2, std::nullopt});
  // Taken before the call, because the message is rewritten in place.
  const json before = encoded(progress);
  suppress_canceled_generation_output(progress, "image", true);
  EXPECT_EQ(encoded(progress), before);
}

TEST(GenerationJobRecords, AFailedJobNamesItsKindAndErrorOnly) {
  // The missing lease id leaves its key out, and so do the fields a failed job does not fill, such
  // as seed and content_type; a null in their place would fail the comparison.
  const AgentMessage m(failed_result(JobIdentity{"j", std::nullopt, "o"}, "music", "boom"));
  EXPECT_EQ(encoded(m), (json{{"type", "result"},
                              {"job_id", "j"},
                              {"owner_user_id", "o"},
                              {"success", false},
                              {"output_kind", "music"},
                              {"error", "boom"}}));
}

TEST(GenerationJobRecords, TheEventsCarryTheRequestAndTheEndState) {
  protocol::JobRequest r;
  r.prompt = "p";
  // Without a model the key is still there with null, unlike in the result records, where an unset
  // field is left out.
  EXPECT_EQ(job_started_event("j", "image", "", r),
            (json{{"job_id", "j"}, {"kind", "image"}, {"state", "started"}, {"client_id", ""}, {"prompt", "p"},
                  {"model", nullptr}}));
  r.model = "m";
  EXPECT_EQ(job_started_event("j", "video", "c", r)["model"], "m");
  struct Case {
    bool cancelled, success;
    std::string state;
  };
  // Cancellation wins over the outcome: a job that was cancelled but succeeded, {true, true}, ends
  // as "canceled", spelt with one l here and with two in the error text.
  for (const Case& c : std::vector<Case>{{true, true, "canceled"}, {true, false, "canceled"}, {false, true, "done"},
                                         {false, false, "failed"}}) {
    EXPECT_EQ(job_ended_event("j", "image", c.cancelled, c.success),
              (json{{"job_id", "j"}, {"kind", "image"}, {"state", c.state}}));
  }
}

}  // namespace
}  // namespace node_lib::agent
