// The window link's messages: what the node process and the window process say to each other over
// their one socket pair. A frame is a 4-byte big-endian length and then one JSON object of that many
// bytes, tagged by "type". Either side reads what the other wrote as outside input: a frame that
// announces more than kMaxFrameBytes ends the link (nothing after it can be trusted to line up), and
// a message that is not in the table, or lacks a field it needs, is refused with its reason (the
// reader logs it and runs nothing).
//
// From the window:  "ready" (the display is open, the window made), "invoke" {id, command, args},
//   "listen" {id, event}, "autostart" {id, action}, "close_requested", "hidden" {shows: the shows it
//   has handled}, "quit", "check_for_updates", "warning" {message: for the page's log}.
// From the node:    "show" {token?}, "focus" {token?}, "hide", "exit", "update_item",
//   "reply" {id, answer: the page's reply as its JSON text}, "event" {name, payload: JSON text}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace node_lib::window_messages {

// The descriptor the window process finds its end of the link on.
inline constexpr int kLinkFd = 3;
// The window process's exit status when it cannot open the display.
inline constexpr int kNoDisplayExit = 101;
// The window process's one argument, followed by the id of the node process that started it: it ends
// at once when that one is no longer its parent by the time it has tied its own end to the node's.
inline constexpr std::string_view kParentFlag = "--parent=";
// Larger than any answer or event the node sends (the relay's own message limit).
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;
inline constexpr std::size_t kFrameHeaderBytes = 4;

// ---------------------------------------------------------------------------------------------------
// From the window process.

struct Ready {};
struct Invoke {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args;
};
struct Listen {
  std::uint64_t id = 0;
  std::string event;
};
enum class AutostartAction { is_enabled, enable, disable };
struct Autostart {
  std::uint64_t id = 0;
  AutostartAction action = AutostartAction::is_enabled;
};
struct CloseRequested {};
struct Hidden {
  std::uint64_t shows = 0;
};
struct Quit {};
struct CheckForUpdates {};
struct Warning {
  std::string message;
};

using FromWindow =
    std::variant<Ready, Invoke, Listen, Autostart, CloseRequested, Hidden, Quit, CheckForUpdates, Warning>;

// The action's wire name ("is_enabled", "enable", "disable"), or nothing for another text.
std::optional<AutostartAction> autostart_action(std::string_view name);

// A visitor of a message variant made of one lambda per message.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---------------------------------------------------------------------------------------------------
// From the node process.

struct Show {
  std::optional<std::string> token;  // the launch's activation token
};
struct Focus {
  std::optional<std::string> token;
};
struct Hide {};
struct Exit {};
struct UpdateItem {};
struct Reply {
  std::uint64_t id = 0;
  std::string answer;  // {"ok":true,"value":V} or {"ok":false,"error":TEXT}, handed to the page as is
};
struct Event {
  std::string name;
  std::string payload;  // one JSON value (checked when read: it becomes part of a script)
};

using ToWindow = std::variant<Show, Focus, Hide, Exit, UpdateItem, Reply, Event>;

// ---------------------------------------------------------------------------------------------------
// The page's answers, as its bridge reads them: {"ok":true,"value":V} or {"ok":false,"error":TEXT}.

// A value; one that is not valid UTF-8 is replaced where it is not, since it cannot reach the page.
std::string resolved(const nlohmann::json& value);
std::string rejected(std::string_view error);
// The same with the value (a JSON text) or the error (a JSON string) already written, passed on
// unchanged so records keep their key order.
std::string resolved_json(std::string_view json);
std::string rejected_json(std::string_view json_string);

// ---------------------------------------------------------------------------------------------------
// Messages as JSON text, without the frame header.

std::string encode(const FromWindow& message);
std::string encode(const ToWindow& message);

// The message, or why it is refused: "not JSON: …", "a message is a JSON object", "unknown message
// type `x`", or a field's fault ("missing field `id`", "invalid type: …").
Result<FromWindow> decode_from_window(std::string_view text);
Result<ToWindow> decode_to_window(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Frames.

// `message` with its header; fails when it is longer than kMaxFrameBytes.
Result<std::string> frame(std::string_view message);

// Cuts the bytes read from the socket into messages, keeping at most one partial frame.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole message, nothing while it is incomplete. Once a header announces more than
  // kMaxFrameBytes this fails, now and at every later call.
  Result<std::optional<std::string>> next();
  // Bytes held and not yet taken.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Bytes held, also those taken but not yet dropped.
  std::size_t held() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool broken_ = false;
};

}  // namespace node_lib::window_messages
