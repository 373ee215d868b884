// The relay session's decisions, apart from any I/O: the availability rule, what a session's outcome
// means to the loop, how a token check is classified, and what the reading loop does with each thing
// it is woken by. Pure; every function here is table-tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/deviceauth/deviceauth.hpp"
#include "core/work_gate.hpp"
#include "platform/net/websocket.hpp"
#include "protocol/agent_message.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// The one availability rule: a busy gate reports "busy", the holder's job id (unchanged for a relay
// holder, else "local:{source}:{job_id}") and the holder's source; a free one "online", no job id,
// source "node".
protocol::AgentAvailability availability_for(const work_gate::WorkGateState& state);
protocol::AgentMessage::AvailabilityUpdate availability_update(const protocol::AgentAvailability& a);

// The identifier announced as the device id: `device_id` unless it is blank, else "node-" followed by
// the host name ("unknown" when there is none).
std::string node_id(std::string_view device_id, const std::optional<std::string>& host_name);

// The reason of a text "auth_required: <reason>": the rest after the prefix, trimmed; nothing when
// the text has another form or the rest is blank.
std::optional<std::string> sign_in_reason(std::string_view text);

// What the session loop does once a session has ended.
struct AfterSession {
  // A new sign-in is needed: the loop deletes the saved one, shows this reason and ends.
  std::optional<std::string> sign_in_needed;
  // Otherwise: logged at level "error" before the reconnect wait (nothing for an orderly end).
  std::optional<std::string> log;
};
AfterSession after_session(const Status& outcome);

// What the token-maintenance task tells the reading loop.
struct ConnectedAuthEvent {
  enum class Kind { refreshed, retry, sign_in_required };
  Kind kind = Kind::refreshed;
  std::string error;  // retry and sign_in_required: the failure's text

  friend bool operator==(const ConnectedAuthEvent&, const ConnectedAuthEvent&) = default;
};

// One token check: the event to send (none for an unchanged token) and whether the task ends after
// it. A new token becomes `last_token`.
struct TokenCheck {
  std::optional<ConnectedAuthEvent> event;
  bool ends = false;
};
TokenCheck classify_token_check(const Result<deviceauth::TokenSet>& fresh, std::string& last_token);

// What wakes the reading loop, one at a time and in arrival order.
struct LoopEvent {
  // The stop signal was written (or its sending side went away).
  struct StopChanged {
    bool value = false;
    bool sender_gone = false;
  };
  // The writer task ended: its own result, or the task's failure.
  struct WriterEnded {
    Result<Status> joined;
  };
  // A request task ended by throwing.
  struct RequestTaskFailed {
    std::string failure;
  };
  struct Token {
    ConnectedAuthEvent event;
  };
  // What the reading half produced: a frame, the end of the stream (none) or a read error.
  struct Frame {
    Result<std::optional<platform::WebSocketMessage>> read;
  };

  std::variant<StopChanged, WriterEnded, RequestTaskFailed, Token, Frame> value;
};

struct LogLine {
  std::string level;  // "info", "warning" or "error"
  std::string message;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

struct LoopDecision {
  enum class Next { keep_reading, route_text, route_binary, end };
  Next next = Next::keep_reading;
  Status outcome;               // with `end`: the session's outcome
  std::optional<LogLine> log;  // reported to the page first
  // With `end`: the node ends the session on its own word (a stop), so once the last results are
  // written the relay is told it is going away with a close frame.
  bool going_away = false;
};
LoopDecision decide(const LoopEvent& event);

inline constexpr std::string_view kAuthRequiredPrefix = "auth_required:";
inline constexpr char kUpgradeRejected[] = "auth_required: saved session was rejected; sign in with pellmark again";
inline constexpr char kWriterStopped[] = "relay writer stopped unexpectedly";
inline constexpr char kWriterTaskFailed[] = "relay writer task failed: ";
inline constexpr char kRequestTaskFailed[] = "relay request task failed: ";
inline constexpr char kAccessRefreshed[] = "pellmark access refreshed";
inline constexpr char kRefreshWillRetry[] = "auth refresh will retry: ";
inline constexpr char kConnectionEnded[] = "connection ended: ";

}  // namespace node_lib::agent
