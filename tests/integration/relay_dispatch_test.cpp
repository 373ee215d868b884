// Frames of the relay against a real session: what each control, cancel and unknown frame gives,
// where the talk and text-recognition families go, and what the teardown does to registered requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/dispatch.hpp"
#include "agent/frame_router.hpp"
#include "agent/run_agent.hpp"
#include "support/cancel_flag.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;
using json = nlohmann::json;

// Reads back what a session left behind: the fixture records the node's own events, the fake relay
// records the frames it received, and each test compares both with what it sent.
class RelayDispatch : public node_test::AgentSessionTest {
 protected:
  std::vector<std::string> sorted_logs() const {
    std::vector<std::string> lines = logs();
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // Keeps the payloads in the order they were emitted, so a test can index them: 0 is connecting,
  // 1 is authenticating, and the verdicts of the relay start at 2.
  std::vector<json> status_events() const {
    std::vector<json> out;
    for (const auto& e : events_->events()) {
      if (e.name == "node:status") out.push_back(e.payload);
    }
    return out;
  }
};

// A frame's type is optional; an empty one never equals a string, so frames without a type are
// left out without a separate check.
std::size_t count_of(const std::vector<node_test::RelayFrame>& frames, const std::string& type) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.type == type; }));
}

TEST_F(RelayDispatch, EveryCancelLogsItsTextForAnUnknownIdAndOtherFramesGiveNothingOrOneError) {
  // The expected log is a whole line, level first, or the bare word "error" for an error line
  // whose text is left open, or nothing when the frame must leave no event at all.
  struct Case {
    std::string frame;
    std::optional<std::string> log;  // none: nothing at all
  };
  // Thirteen frames, eleven of which log. "talk_request " ends in a space, so it does not match
  // the real type and is dropped like "something_new"; that shows types are compared whole and not
  // trimmed.
  const std::vector<Case> cases{
      {R"({"type":"cancel","job_id":"job-1"})", "info cancel requested for job-1"},
      {R"({"type":"chat_cancel","chat_id":"chat-1"})", "info Chat cancel requested for chat-1"},
      {R"({"type":"asr_cancel","asr_id":"asr-1"})", "info ASR cancel requested for asr-1"},
      {R"({"type":"tool_cancel","tool_id":"tool-1"})", "info tool cancel requested for tool-1"},
      {R"({"type":"graph_cancel","job_id":"graph-1"})", "info graph cancel requested for graph-1"},
      {R"({"type":"model_plan_cancel","plan_id":"plan-1"})", "info model plan cancel requested for plan-1"},
      {R"({"type":"embed_cancel","embed_id":"embed-1"})", "info embed cancel requested for embed-1"},
      {R"({"type":"talk_cancel","talk_id":"talk-1"})", "info talk cancel requested for talk-1"},
      {R"({"type":"ocr_cancel","ocr_id":"ocr-1"})", "info OCR cancel requested for ocr-1"},
      {R"({"type":"something_new","job_id":"x","success":true})", std::nullopt},
      {R"({"type":"talk_request ","talk_id":"talk-2"})", std::nullopt},
      {R"({"type":"ocr_request","ocr_id":"ocr-2"})", "error"},  // lacks fields: the decoder's text
      {"not json", "error"},
  };
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The closure
  // must therefore be a named local that outlives the run; calling a temporary lambda here would
  // leave the captures dangling at the first suspension.
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    // Once the auth frame has arrived the session is connected, so what the test sends next finds
    // a reader.
    co_await next("auth");
    // Frames that do not parse as audio, before any live session: dropped.
    EXPECT_TRUE(relay_->send_binary("ASR1"));
    // Long enough for the 44 bytes of tag, id and sequence number that an audio frame starts with,
    // but without the "ASR1" tag; the frame before it has the tag and nothing else. Neither may
    // add an event, or the counts below fail.
    EXPECT_TRUE(relay_->send_binary(std::string(100, '\0')));
    // A running total of events of all kinds. The eleven logging cases bring it from 2 to 13,
    // which is what the single wait after the loop asks for.
    std::size_t expected = 2;  // connecting, authenticating
    for (const Case& c : cases) {
      EXPECT_TRUE(relay_->send_text(c.frame));
      // Counts the "error" cases too, since those also leave one log event; only the cases with no
      // expectation are skipped.
      if (c.log) ++expected;
    }
    const Status all = co_await until_events(expected);
    // EXPECT and not ASSERT inside the body: ASSERT expands to a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(all) << all.error().message();
    // Nothing more follows the last one, and the session is still open.
    auto settling = async::sleep_for(100ms);
    // The wait above ends as soon as the thirteenth event is there. This pause gives a surplus
    // event time to arrive, so that the exact counts after the run can catch it.
    co_await std::move(settling);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  std::vector<std::string> infos;
  std::size_t errors = 0;
  for (const std::string& line : logs()) {
    if (line.starts_with("error ")) {
      ++errors;
      // The prefix "error " is six characters, so a longer line proves that the error carries some
      // text without fixing the decoder's wording.
      EXPECT_GT(line.size(), 6u);
    } else {
      infos.push_back(line);
    }
  }
  std::vector<std::string> wanted;
  for (const Case& c : cases) {
    // Leaves the nine cancel lines; the two "error" cases are checked by number instead.
    if (c.log && *c.log != "error") wanted.push_back(*c.log);
  }
  // Both sides are sorted because only the set of lines is fixed here, not the order in which the
  // cancels log.
  std::sort(infos.begin(), infos.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(infos, wanted);
  // One for the ocr_request that lacks fields, one for the text that is not JSON.
  EXPECT_EQ(errors, 2u);
  // connecting, authenticating, the logs, then the stop's own status.
  EXPECT_EQ(events_->events().size(), 2 + wanted.size() + errors + 1) << "no other event";
  const auto frames = relay_->frames();
  for (const auto& f : frames) {
    // These three types are the session's own traffic. Any other type would be an answer to one of
    // the frames, and even the malformed ocr_request must get only its log line and no reply.
    EXPECT_TRUE(f.type == "auth" || f.type == "inventory_update" || f.type == "ping") << f.data;
  }
}

TEST_F(RelayDispatch, TheRelaysVerdictIsReportedAndARejectionIsLoggedWhileTheSessionStaysOpen) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // Takes the session's own inventory out of the way, so that the wait after the verdicts can
    // only be met by the requested one.
    co_await next("inventory_update");
    EXPECT_TRUE(relay_->send_text(R"({"type":"auth_result","success":true,"agent_id":"ag-1","user_id":"u-1"})"));
    // Connecting, authenticating, online: an accepted verdict adds one status and no log.
    const Status online = co_await until_events(3);
    EXPECT_TRUE(online) << online.error().message();
    EXPECT_TRUE(relay_->send_text(
        R"({"type":"auth_result","success":false,"agent_id":"ag-1","user_id":"u-1","error":"node revoked"})"));
    // A rejection adds two events, its status and its error log, so the total goes from 3 to 5
    // here and from 5 to 7 for the next one.
    const Status revoked = co_await until_events(5);
    EXPECT_TRUE(revoked) << revoked.error().message();
    // Carries no "error" member, so the status has to fall back to the text "auth failed". The
    // empty ids must be passed on as they are and not replaced by those of the earlier verdict.
    EXPECT_TRUE(relay_->send_text(R"({"type":"auth_result","success":false,"agent_id":"","user_id":""})"));
    const Status failed = co_await until_events(7);
    EXPECT_TRUE(failed) << failed.error().message();
    // Still serving: an inventory request gets exactly one answer.
    EXPECT_TRUE(relay_->send_text(R"({"type":"inventory_request"})"));
    co_await next("inventory_update");
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const std::vector<json> statuses = status_events();
  // An ASSERT, because the indexing below would read past the end of a shorter vector.
  ASSERT_EQ(statuses.size(), 6u) << "connecting, authenticating, three verdicts, stopped";
  // The whole object is compared, so a member added to the status event fails the test as surely
  // as a changed one.
  EXPECT_EQ(statuses[2], json::parse(R"({"connected":true,"running":true,"agent_id":"ag-1","user_id":"u-1",
                                         "message":"online"})"));
  // A rejection clears "connected" but leaves "running" set: the node goes on even though the
  // relay turned it down.
  EXPECT_EQ(statuses[3], json::parse(R"({"connected":false,"running":true,"agent_id":"ag-1","user_id":"u-1",
                                         "message":"node revoked"})"));
  EXPECT_EQ(statuses[4], json::parse(R"({"connected":false,"running":true,"agent_id":"","user_id":"",
                                         "message":"auth failed"})"));
  // The log text is the same for both rejections: the relay's own reason, "node revoked", goes
  // into the status only.
  const std::string rejected =
      "error auth_required: relay rejected this node; check its fleet access in " + std::string(kRelayServiceHost);
  EXPECT_EQ(logs(), (std::vector<std::string>{rejected, rejected}));
  // Still the first connection: a rejection must not make the node hang up and dial again.
  EXPECT_EQ(relay_->connections(), 1u);
  EXPECT_EQ(count_of(relay_->frames(), "inventory_update"), 2u) << "the session's own and the requested one";
  EXPECT_TRUE(std::filesystem::exists(sign_in())) << "the sign-in is kept";
}

TEST_F(RelayDispatch, AStopOrCancelOfALiveSessionThatDoesNotRunGivesNothing) {
  // Two ids that are not in the form of a session id and one that is well formed but names no
  // running session; all three must be ignored alike.
  const std::vector<std::string> frames{
      R"({"type":"asr_stream_stop","session_id":"s-1"})",
      R"({"type":"asr_stream_cancel","session_id":"s-1"})",
      R"({"type":"asr_stream_cancel","session_id":"9f0c1d2e-3a4b-4c5d-8e6f-a1b2c3d4e5f6"})",
  };
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    for (const auto& f : frames) EXPECT_TRUE(relay_->send_text(f));
    // Handled in the reading loop in order: an inventory request sent after them is answered after.
    EXPECT_TRUE(relay_->send_text(R"({"type":"inventory_request"})"));
    // One update is the session's own and the other answers the request. With the second one here,
    // the loop has read past the three frames, so the empty checks below are about handled frames
    // and not about pending ones.
    co_await next("inventory_update");
    co_await next("inventory_update");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(count_of(relay_->frames(), "asr_stream_event"), 0u);
}

TEST_F(RelayDispatch, ACancelRaisesTheRegisteredFlagAndTheTeardownRaisesTheRest) {
  // Filled by the router hook once the session builds its context. It shares its tables with the
  // session: what the test inserts through it is found by the relay's cancel and by the teardown.
  std::optional<CancelRegistries> registries;
  AgentOptions o = options();
  // Borrows the session's own context on its way to the real router. The registries must be copied
  // out before the context is moved on.
  o.make_router = [&registries](SessionContext context) {
    registries = context.registries;
    return make_frame_router(std::move(context));
  };
  async::CancelFlag job, tool, talk;
  // Subscribed before the flags are moved into the registries; afterwards the receivers are the
  // test's only view of them.
  async::CancelReceiver job_rx = job.subscribe(), tool_rx = tool.subscribe(), talk_rx = talk.subscribe();
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(registries.has_value());
    // Stands in for an ASSERT, which a coroutine cannot use, and keeps the inserts below from
    // reading an empty optional.
    if (!registries) co_return;
    const std::string job_id = "job-7", tool_id = "tool-7", talk_id = "talk-7";
    // Registered directly, with no request behind it, so nothing but the cancel frame or the
    // teardown can raise these flags.
    auto a = registries->jobs.insert(job_id, std::move(job));
    (void)co_await std::move(a);
    auto b = registries->tools.insert(tool_id, std::move(tool));
    (void)co_await std::move(b);
    auto c = registries->talks.insert(talk_id, std::move(talk));
    (void)co_await std::move(c);
    EXPECT_TRUE(relay_->send_text(R"({"type":"cancel","job_id":"job-7"})"));
    // The log line is the sign that the frame was handled. Reading the flag before it would race
    // with the session's reading loop.
    const Status logged = co_await until_event(R"(node:log {"level":"info","message":"cancel requested for job-7"})");
    EXPECT_TRUE(logged) << logged.error().message();
    EXPECT_TRUE(job_rx.get());
    // The other two have the same number in their ids but sit in other families; a cancel must
    // reach only the table its frame type names.
    EXPECT_FALSE(tool_rx.get());
    EXPECT_FALSE(talk_rx.get());
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
    // No frame named these two, so only the teardown can have raised them, and it must have done
    // so by the time finish returns.
    EXPECT_TRUE(tool_rx.get());
    EXPECT_TRUE(talk_rx.get());
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // Neither the cancel nor the teardown removes an entry; both only raise flags. The job's entry
  // is still counted although its flag went up first.
  EXPECT_EQ(registries->size(), 3u) << "the entries belong to their requests";
}

}  // namespace
}  // namespace node_lib::agent
