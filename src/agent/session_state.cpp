/*
 * Turns values the session already holds into plain decisions and does no I/O. A gate state
 * becomes an availability and then its message, while a failure is sorted by the prefix of its
 * text, which tells a needed sign-in from a passing fault both in a token check and at a session's
 * end. Events that wake the reading loop go through one visitor to a LoopDecision, whose default
 * means read on and log nothing. Error texts pass through whole, so a prefix found by the token
 * check is found again by after_session.
 */
#include "agent/session_state.hpp"

#include "support/trim.hpp"

namespace node_lib::agent {

protocol::AgentAvailability availability_for(const work_gate::WorkGateState& state) {
  protocol::AgentAvailability a;
  if (!state.busy) {
    a.status = "online";
    a.source = "node";
    return a;
  }
  a.status = "busy";
  // A local job "7" held by source "page" is reported as "local:page:7".
  a.current_job_id = state.source == work_gate::kSourceRelay ? state.job_id
                                                              : "local:" + state.source + ":" + state.job_id;
  a.source = state.source;
  return a;
}

protocol::AgentMessage::AvailabilityUpdate availability_update(const protocol::AgentAvailability& a) {
  return protocol::AgentMessage::AvailabilityUpdate{a.status, a.current_job_id, a.source};
}

std::string node_id(std::string_view device_id, const std::optional<std::string>& host_name) {
  // Trimming only tests for blankness; a usable id is returned as it came, outer spaces included.
  // A blank id with no host name gives "node-unknown".
  if (!text::trim_unicode(device_id).empty()) return std::string(device_id);
  return "node-" + host_name.value_or("unknown");
}

std::optional<std::string> sign_in_reason(std::string_view text) {
  // The prefix must open the text exactly. "auth_required: expired" gives "expired", while a bare
  // "auth_required:" gives nothing, so callers treat it as an ordinary failure.
  if (!text.starts_with(kAuthRequiredPrefix)) return std::nullopt;
  const std::string_view rest = text::trim_unicode(text.substr(kAuthRequiredPrefix.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

AfterSession after_session(const Status& outcome) {
  AfterSession after;
  if (outcome) return after;
  const std::string& text = outcome.error().message();
  after.sign_in_needed = sign_in_reason(text);
  // A failure fills one field or the other: "timed out" becomes the log "connection ended: timed
  // out", while a sign-in reason leaves the log empty.
  if (!after.sign_in_needed) after.log = kConnectionEnded + text;
  return after;
}

TokenCheck classify_token_check(const Result<deviceauth::TokenSet>& fresh, std::string& last_token) {
  using Kind = ConnectedAuthEvent::Kind;
  TokenCheck check;
  if (fresh) {
    // The caller keeps last_token between checks. Storing the new token here is what makes the
    // next check of the same token yield no event.
    if (fresh->access_token != last_token) {
      last_token = fresh->access_token;
      check.event = ConnectedAuthEvent{Kind::refreshed, {}};
    }
    return check;
  }
  const std::string& text = fresh.error().message();
  if (sign_in_reason(text)) {
    // The event carries the full text, not the trimmed reason, because after_session later looks
    // for the prefix in the outcome built from it.
    check.event = ConnectedAuthEvent{Kind::sign_in_required, text};
    check.ends = true;
  } else {
    check.event = ConnectedAuthEvent{Kind::retry, text};
  }
  return check;
}

namespace {

using Next = LoopDecision::Next;

LoopDecision end_with(Status outcome) {
  LoopDecision d;
  d.next = Next::end;
  d.outcome = std::move(outcome);
  return d;
}

LoopDecision logged(std::string level, std::string message) {
  LoopDecision d;
  d.log = LogLine{std::move(level), std::move(message)};
  return d;
}

struct Decider {
  LoopDecision operator()(const LoopEvent::StopChanged& e) const {
    // A sending side that is gone can never ask again: the node is stopping.
    if (!e.value && !e.sender_gone) return {};
    LoopDecision d = end_with(Status{});
    d.going_away = true;
    return d;
  }
  LoopDecision operator()(const LoopEvent::WriterEnded& e) const {
    // Two layers are unwrapped: the outer error is the task's own failure, the inner one the
    // writer's result. Even a writer that ended without error ends the session with an error.
    if (!e.joined) return end_with(Error(kWriterTaskFailed + e.joined.error().message()));
    if (!*e.joined) return end_with(e.joined->error());
    return end_with(Error(kWriterStopped));
  }
  LoopDecision operator()(const LoopEvent::RequestTaskFailed& e) const {
    // The decision keeps its default next step, so one failed request does not end the session.
    return logged("error", kRequestTaskFailed + e.failure);
  }
  LoopDecision operator()(const LoopEvent::Token& e) const {
    switch (e.event.kind) {
      case ConnectedAuthEvent::Kind::refreshed:
        return logged("info", kAccessRefreshed);
      case ConnectedAuthEvent::Kind::retry:
        return logged("warning", kRefreshWillRetry + e.event.error);
      case ConnectedAuthEvent::Kind::sign_in_required:
        break;
    }
    return end_with(Error(e.event.error));
  }
  LoopDecision operator()(const LoopEvent::Frame& e) const {
    if (!e.read) return end_with(e.read.error());
    if (!*e.read) return end_with(Status{});  // close frame or end of stream
    LoopDecision d;
    // Both the read error and the empty optional are ruled out above, so the double dereference is
    // valid here.
    d.next = (*e.read)->kind == platform::WebSocketMessage::Kind::text ? Next::route_text : Next::route_binary;
    return d;
  }
};

}  // namespace

LoopDecision decide(const LoopEvent& event) { return std::visit(Decider{}, event.value); }

}  // namespace node_lib::agent
