/*
 * Checks the session's decisions as plain functions of their input, with no socket, task or timer.
 * Gate states become availability messages, a session's outcome becomes a reconnect or a sign-in
 * request, token checks become events, and loop events become the next step of the reading loop.
 * The parts meet in the error texts: a reason after the auth_required: prefix asks for sign-in,
 * while a blank one is treated as an ordinary failure. Most tests are tables, so a new rule is
 * usually a new row.
 */
#include "agent/session_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace node_lib::agent {
namespace {

using work_gate::WorkGateState;

TEST(SessionState, AvailabilityFollowsTheGate) {
  struct Case {
    const char* name;
    WorkGateState gate;
    protocol::AgentAvailability expected;
  };
  // Busy alone decides between online and busy; the last flag changes nothing, as the two idle
  // rows show. A relay holder keeps its job id, while another source gets local:, the source and
  // the id joined by colons: node-update with updating becomes local:node-update:updating. The
  // source is compared exactly, so Relay with a capital is not the relay.
  const Case cases[] = {
      {"idle", {"", "", false, true}, {"online", std::nullopt, "node"}},
      {"idle while draining is not busy", {"", "", false, false}, {"online", std::nullopt, "node"}},
      {"relay job: its id unchanged", {"relay", "job-7", true, true}, {"busy", "job-7", "relay"}},
      {"model plan holds it as relay", {"relay", "model-plan:p1", true, true}, {"busy", "model-plan:p1", "relay"}},
      {"draining idle node", {"node-control", "draining", true, false},
       {"busy", "local:node-control:draining", "node-control"}},
      {"update", {"node-update", "updating", true, false}, {"busy", "local:node-update:updating", "node-update"}},
      {"a source that only resembles relay", {"Relay", "j", true, true}, {"busy", "local:Relay:j", "Relay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const protocol::AgentAvailability a = availability_for(c.gate);
    EXPECT_EQ(a, c.expected);
    // The update message must carry the same three values as the availability it is built from, so
    // the two cannot tell the relay different things.
    const auto update = availability_update(a);
    EXPECT_EQ(update.status, c.expected.status);
    EXPECT_EQ(update.current_job_id, c.expected.current_job_id);
    EXPECT_EQ(update.source, c.expected.source);
  }
}

TEST(SessionState, NodeIdIsTheDeviceIdUnlessBlank) {
  struct Case {
    std::string device_id;
    std::optional<std::string> host;
    std::string expected;
  };
  // Blankness only decides whether the host name is used. A device id with other characters is
  // kept whole, surrounding blanks included, so " dev-1 " is not trimmed. A no-break space counts
  // as blank, and without a host name the result is node-unknown.
  const Case cases[] = {
      {"dev-1", "studio", "dev-1"},
      {" dev-1 ", "studio", " dev-1 "},
      {"", "studio", "node-studio"},
      {" \t\n", "studio", "node-studio"},
      {"\u00a0", "studio", "node-studio"},
      {"", std::nullopt, "node-unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    EXPECT_EQ(node_id(c.device_id, c.host), c.expected);
  }
}

TEST(SessionState, AfterASessionTheLoopReconnectsOrAsksForSignIn) {
  struct Case {
    const char* name;
    Status outcome;
    std::optional<std::string> sign_in;
    std::optional<std::string> log;
  };
  // The sign-in reason and the log line exclude each other, and an orderly end sets neither. The
  // prefix must stand at the very start; the text after it is trimmed and must not be empty. So
  // "auth_required:   expired \n" gives "expired", while the bare prefix is logged as an ordinary
  // error with its text unchanged.
  const Case cases[] = {
      {"orderly end: silent reconnect", Status{}, std::nullopt, std::nullopt},
      {"rejected sign-in", Error("auth_required: saved session was rejected; sign in with pellmark again"),
       "saved session was rejected; sign in with pellmark again", std::nullopt},
      {"reason trimmed", Error("auth_required:   expired \n"), "expired", std::nullopt},
      {"no blank after the colon", Error("auth_required:x"), "x", std::nullopt},
      {"blank reason is an ordinary error", Error("auth_required:   "), std::nullopt,
       "connection ended: auth_required:   "},
      {"bare prefix", Error("auth_required:"), std::nullopt, "connection ended: auth_required:"},
      {"prefix not at the start", Error("x auth_required: y"), std::nullopt, "connection ended: x auth_required: y"},
      {"transient refresh failure", Error("auth_refresh_failed: 503"), std::nullopt,
       "connection ended: auth_refresh_failed: 503"},
      {"refused upgrade", Error("WebSocket upgrade refused by ws://h:1: 403 Forbidden"), std::nullopt,
       "connection ended: WebSocket upgrade refused by ws://h:1: 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AfterSession after = after_session(c.outcome);
    EXPECT_EQ(after.sign_in_needed, c.sign_in);
    EXPECT_EQ(after.log, c.log);
  }
}

TEST(SessionState, TokenChecksReportOnlyChangesAndFailures) {
  using Kind = ConnectedAuthEvent::Kind;
  // Two sets that differ in the access token alone, so that token is what decides between no event
  // and a refresh.
  deviceauth::TokenSet same;
  same.access_token = "tok-1";
  deviceauth::TokenSet fresh;
  fresh.access_token = "tok-2";
  struct Case {
    const char* name;
    Result<deviceauth::TokenSet> check;
    std::optional<ConnectedAuthEvent> event;
    bool ends;
    std::string last_after;
  };
  // Of these outcomes just the new token moves the remembered one, and just a sign-in with a
  // reason ends the task. Error texts are passed on with their prefix, unlike the trimmed reason
  // after a session.
  const Case cases[] = {
      {"same token: nothing", same, std::nullopt, false, "tok-1"},
      {"new token: refreshed, remembered", fresh, ConnectedAuthEvent{Kind::refreshed, ""}, false, "tok-2"},
      {"transient failure: retry", Error("auth_refresh_failed: timed out"),
       ConnectedAuthEvent{Kind::retry, "auth_refresh_failed: timed out"}, false, "tok-1"},
      {"sign-in needed: reported whole, task ends", Error("auth_required: saved session expired"),
       ConnectedAuthEvent{Kind::sign_in_required, "auth_required: saved session expired"}, true, "tok-1"},
      {"blank reason is a retry", Error("auth_required:  "), ConnectedAuthEvent{Kind::retry, "auth_required:  "},
       false, "tok-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because the call below takes it by reference and may overwrite it.
    std::string last = "tok-1";
    const TokenCheck check = classify_token_check(c.check, last);
    EXPECT_EQ(check.event, c.event);
    EXPECT_EQ(check.ends, c.ends);
    EXPECT_EQ(last, c.last_after);
  }
}

// A frame event has two layers: a result for the read itself and, inside it, an optional message.
// A read error fills the outer layer, and a close or end of stream is a success with no message.
// This helper builds the case where both are present.
LoopEvent text_frame(std::string text) {
  return LoopEvent{LoopEvent::Frame{std::optional<platform::WebSocketMessage>(
      platform::WebSocketMessage{platform::WebSocketMessage::Kind::text, std::move(text)})}};
}

TEST(SessionState, TheReadingLoopDecidesEachEvent) {
  using Next = LoopDecision::Next;
  using Kind = ConnectedAuthEvent::Kind;
  struct Case {
    const char* name;
    LoopEvent event;
    Next next;
    std::optional<std::string> outcome_error;  // with end: none means success
    std::optional<LogLine> log;
    bool going_away = false;  // with end: a close frame saying so
  };
  // A stop ends the loop when its value is true or its sender is gone, and those two rows also ask
  // for a going-away close frame. A writer that ends is an error even when it ended cleanly, since
  // the session cannot send without it. A failed request task or a token retry is logged and
  // reading goes on.
  const Case cases[] = {
      {"stop set", LoopEvent{LoopEvent::StopChanged{true, false}}, Next::end, std::nullopt, std::nullopt, true},
      {"stop written false", LoopEvent{LoopEvent::StopChanged{false, false}}, Next::keep_reading, std::nullopt,
       std::nullopt},
      {"stop sender gone", LoopEvent{LoopEvent::StopChanged{false, true}}, Next::end, std::nullopt, std::nullopt,
       true},
      {"writer failed", LoopEvent{LoopEvent::WriterEnded{Status(Error("relay writer failed: reset"))}}, Next::end,
       "relay writer failed: reset", std::nullopt},
      {"writer ended cleanly", LoopEvent{LoopEvent::WriterEnded{Status{}}}, Next::end,
       "relay writer stopped unexpectedly", std::nullopt},
      {"writer task failed", LoopEvent{LoopEvent::WriterEnded{Result<Status>(Error("task failed: boom"))}},
       Next::end, "relay writer task failed: task failed: boom", std::nullopt},
      {"request task threw", LoopEvent{LoopEvent::RequestTaskFailed{"boom"}}, Next::keep_reading, std::nullopt,
       LogLine{"error", "relay request task failed: boom"}},
      {"token refreshed", LoopEvent{LoopEvent::Token{{Kind::refreshed, ""}}}, Next::keep_reading, std::nullopt,
       LogLine{"info", "pellmark access refreshed"}},
      {"token retry", LoopEvent{LoopEvent::Token{{Kind::retry, "auth_refresh_failed: 503"}}}, Next::keep_reading,
       std::nullopt, LogLine{"warning", "auth refresh will retry: auth_refresh_failed: 503"}},
      {"token sign-in required", LoopEvent{LoopEvent::Token{{Kind::sign_in_required, "auth_required: gone"}}},
       Next::end, "auth_required: gone", std::nullopt},
      {"text frame", text_frame(R"({"type":"job"})"), Next::route_text, std::nullopt, std::nullopt},
      {"binary frame",
       LoopEvent{LoopEvent::Frame{std::optional<platform::WebSocketMessage>(
           platform::WebSocketMessage{platform::WebSocketMessage::Kind::binary, "ASR1"})}},
       Next::route_binary, std::nullopt, std::nullopt},
      {"close frame or end of stream",
       LoopEvent{LoopEvent::Frame{std::optional<platform::WebSocketMessage>()}}, Next::end, std::nullopt,
       std::nullopt},
      {"read error",
       LoopEvent{LoopEvent::Frame{Result<std::optional<platform::WebSocketMessage>>(Error("WebSocket read failed"))}},
       Next::end, "WebSocket read failed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopDecision d = decide(c.event);
    EXPECT_EQ(d.next, c.next);
    EXPECT_EQ(d.log, c.log);
    EXPECT_EQ(d.going_away, c.going_away);
    // The outcome has a meaning only when the loop ends, so it is not looked at for events that
    // keep it reading.
    if (c.next == Next::end) {
      EXPECT_EQ(d.outcome.ok(), !c.outcome_error.has_value());
      // The expectation above does not stop the test on a mismatch, so the error is read only when
      // there is one.
      if (c.outcome_error && !d.outcome) {
        EXPECT_EQ(d.outcome.error().message(), *c.outcome_error);
      }
    }
  }
}

}  // namespace
}  // namespace node_lib::agent
