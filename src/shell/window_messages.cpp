/*
 * Turns window messages into JSON text and back, and cuts the link's byte stream into messages.
 * encode() visits the variant and writes an object whose `type` names the message; decode() looks
 * that name up in the sender's table, and the row found reads the fields. Names and fields thus
 * stand twice, in the writers and in the tables, and have to be changed together. frame() and
 * FrameReader work below this on plain bytes, and the reader keeps state between calls.
 */
#include "shell/window_messages.hpp"

#include <array>
#include <utility>

#include "support/json_read.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

namespace node_lib::window_messages {

namespace {

// One table for writing, reading and autostart_action(), so the three cannot disagree about a
// name.
inline constexpr json::Enumeration<AutostartAction, 3> kAutostartActions{
    "variant identifier",
    {{{"is_enabled", AutostartAction::is_enabled},
      {"enable", AutostartAction::enable},
      {"disable", AutostartAction::disable}}}};

// ---------------------------------------------------------------------------------------------------
// Writing.

template <class F>
std::string message(std::string_view type, F&& fill) {
  return json::write_object([&](json::ObjectWriter& o) {
    o.field("type", type);
    fill(o);
  });
}

std::string message(std::string_view type) {
  return message(type, [](json::ObjectWriter&) {});
}

// std::visit demands an overload for each alternative, so a message type forgotten here does not
// compile. One forgotten in the reading tables does, and is refused at run time as unknown.
struct WriteFromWindow {
  std::string operator()(const Ready&) const { return message("ready"); }
  std::string operator()(const Invoke& m) const {
    return message("invoke", [&](json::ObjectWriter& o) { o.field("id", m.id).field("command", m.command).field("args", m.args); });
  }
  std::string operator()(const Listen& m) const {
    return message("listen", [&](json::ObjectWriter& o) { o.field("id", m.id).field("event", m.event); });
  }
  std::string operator()(const Autostart& m) const {
    return message("autostart", [&](json::ObjectWriter& o) { o.field("id", m.id).field("action", m.action, kAutostartActions); });
  }
  std::string operator()(const CloseRequested&) const { return message("close_requested"); }
  std::string operator()(const Hidden& m) const {
    return message("hidden", [&](json::ObjectWriter& o) { o.field("shows", m.shows); });
  }
  std::string operator()(const Quit&) const { return message("quit"); }
  std::string operator()(const CheckForUpdates&) const { return message("check_for_updates"); }
  std::string operator()(const Warning& m) const {
    return message("warning", [&](json::ObjectWriter& o) { o.field("message", m.message); });
  }
};

struct WriteToWindow {
  std::string operator()(const Show& m) const {
    return message("show", [&](json::ObjectWriter& o) { o.field("token", m.token); });
  }
  std::string operator()(const Focus& m) const {
    return message("focus", [&](json::ObjectWriter& o) { o.field("token", m.token); });
  }
  std::string operator()(const Hide&) const { return message("hide"); }
  std::string operator()(const Exit&) const { return message("exit"); }
  std::string operator()(const UpdateItem&) const { return message("update_item"); }
  std::string operator()(const Reply& m) const {
    return message("reply", [&](json::ObjectWriter& o) { o.field("id", m.id).field("answer", m.answer); });
  }
  std::string operator()(const Event& m) const {
    return message("event", [&](json::ObjectWriter& o) { o.field("name", m.name).field("payload", m.payload); });
  }
};

// ---------------------------------------------------------------------------------------------------
// Reading.

// One entry of a direction's table: the type's name and how its fields are read.
template <class Message>
struct Kind {
  std::string_view type;
  // Gives nullopt on success; on a fault `out` is left untouched. It is a plain function pointer,
  // so the lambdas in the tables can capture nothing.
  json::Outcome (*read)(json::Value, Message&);
};

// Reads the message T's fields with `fields` (`void(json::ObjectReader&, T&)`) into `out`.
template <class T, class Message, class Fields>
json::Outcome read_fields(json::Value v, Message& out, Fields fields) {
  T m{};
  json::ObjectReader r(v, "a message");
  fields(r, m);
  if (json::Outcome fault = r.finish()) return fault;
  out = std::move(m);
  return std::nullopt;
}

template <class T, class Message>
json::Outcome empty(json::Value v, Message& out) {
  return read_fields<T>(v, out, [](json::ObjectReader&, T&) {});
}

// The token may be missing: a show or focus need not come from a launch that has one.
template <class T>
json::Outcome read_token(json::Value v, ToWindow& out) {
  return read_fields<T>(v, out, [](json::ObjectReader& r, T& m) { r.optional("token", m.token); });
}

// What the node accepts from the window. The array size has to match the rows: a spare one would
// be an entry with an empty name and a null `read`.
constexpr std::array<Kind<FromWindow>, 9> kFromWindow{{
    {"ready", empty<Ready>},
    {"invoke",
     [](json::Value v, FromWindow& out) {
       return read_fields<Invoke>(v, out, [](json::ObjectReader& r, Invoke& m) {
         r.required("id", m.id).required("command", m.command).required("args", m.args);
       });
     }},
    {"listen",
     [](json::Value v, FromWindow& out) {
       return read_fields<Listen>(v, out,
                                  [](json::ObjectReader& r, Listen& m) { r.required("id", m.id).required("event", m.event); });
     }},
    {"autostart",
     [](json::Value v, FromWindow& out) {
       return read_fields<Autostart>(v, out, [](json::ObjectReader& r, Autostart& m) {
         r.required("id", m.id).required("action", m.action, kAutostartActions);
       });
     }},
    {"close_requested", empty<CloseRequested>},
    {"hidden",
     [](json::Value v, FromWindow& out) {
       return read_fields<Hidden>(v, out, [](json::ObjectReader& r, Hidden& m) { r.required("shows", m.shows); });
     }},
    {"quit", empty<Quit>},
    {"check_for_updates", empty<CheckForUpdates>},
    {"warning",
     [](json::Value v, FromWindow& out) {
       return read_fields<Warning>(v, out, [](json::ObjectReader& r, Warning& m) { r.required("message", m.message); });
     }},
}};

// A separate table for the other direction, so a message sent the wrong way, such as `show` from
// the window, is refused as an unknown type.
constexpr std::array<Kind<ToWindow>, 7> kToWindow{{
    {"show", read_token<Show>},
    {"focus", read_token<Focus>},
    {"hide", empty<Hide>},
    {"exit", empty<Exit>},
    {"update_item", empty<UpdateItem>},
    {"reply",
     [](json::Value v, ToWindow& out) {
       // `answer` is a string that holds JSON text, not a nested value, so its key order survives
       // the trip.
       return read_fields<Reply>(v, out,
                                 [](json::ObjectReader& r, Reply& m) { r.required("id", m.id).required("answer", m.answer); });
     }},
    {"event",
     [](json::Value v, ToWindow& out) {
       return read_fields<Event>(v, out,
                                 [](json::ObjectReader& r, Event& m) { r.required("name", m.name).required("payload", m.payload); });
     }},
}};

// Checks from the outside in: JSON, object, a string `type`, a known name, then the fields. The
// first failure ends it, and a fault in the fields is prefixed with the message's name.
template <class Message, std::size_t N>
Result<Message> decode(std::string_view text, const std::array<Kind<Message>, N>& table) {
  Result<json::Document> document = json::parse(text);
  if (!document) return Error("not JSON: " + document.error().message());
  const json::Value root = document->root();
  if (!root.is_object()) return Error(std::string("a message is a JSON object"));
  const std::optional<json::Value> type = root.find("type");
  if (!type || !type->is_string()) return Error(std::string("a message names its type"));
  for (const Kind<Message>& kind : table) {
    if (kind.type != type->as_string()) continue;
    Message out;
    if (json::Outcome fault = kind.read(root, out)) {
      return Error("message `" + std::string(kind.type) + "`: " + fault->text(json::Positions::omit));
    }
    return out;
  }
  // Quoted as JSON: the name is the peer's and may hold anything.
  std::string name;
  json::append_string(name, type->as_string());
  return Error("unknown message type " + name);
}

}  // namespace

std::optional<AutostartAction> autostart_action(std::string_view name) { return kAutostartActions.find(name); }

// Invalid UTF-8 in a string becomes U+FFFD; with dump()'s default handler it would throw. A value
// of 5 gives {"ok":true,"value":5}.
std::string resolved(const nlohmann::json& value) {
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann::json sorts its keys, so `error` is written before `ok` here, unlike in
// rejected_json(); readers must go by key.
std::string rejected(std::string_view error) {
  return nlohmann::json{{"ok", false}, {"error", std::string(error)}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace);
}

// Pastes `json` in unparsed, so it must be one complete JSON value. {"b":1,"a":2} keeps its order,
// which a round trip through nlohmann::json would sort.
std::string resolved_json(std::string_view json) { return "{\"ok\":true,\"value\":" + std::string(json) + "}"; }

// The argument brings its own quotes: "gone", quotes included, gives {"ok":false,"error":"gone"}.
std::string rejected_json(std::string_view json_string) {
  return "{\"ok\":false,\"error\":" + std::string(json_string) + "}";
}

std::string encode(const FromWindow& m) { return std::visit(WriteFromWindow{}, m); }
std::string encode(const ToWindow& m) { return std::visit(WriteToWindow{}, m); }

Result<FromWindow> decode_from_window(std::string_view text) { return decode(text, kFromWindow); }

// An event whose payload is not JSON is refused whole; the other types pass as decode() left them.
Result<ToWindow> decode_to_window(std::string_view text) {
  Result<ToWindow> m = decode(text, kToWindow);
  if (!m) return m;
  if (const auto* event = std::get_if<Event>(&*m); event != nullptr) {
    // The payload goes into the page as script text: one JSON value, nothing around it.
    if (Result<json::Document> payload = json::parse(event->payload); !payload) {
      return Error("message `event`: the payload is not JSON: " + payload.error().message());
    }
  }
  return m;
}

// The size is checked before the cast, which would cut a length beyond 32 bits.
Result<std::string> frame(std::string_view message) {
  if (message.size() > kMaxFrameBytes) {
    return Error("a message of " + std::to_string(message.size()) + " bytes is larger than the link's " +
                 std::to_string(kMaxFrameBytes));
  }
  const auto size = static_cast<std::uint32_t>(message.size());
  std::string out;
  out.reserve(kFrameHeaderBytes + message.size());
  // Big-endian length: 300 bytes are 0x012c and give 00 00 01 2c. The four bytes written here must
  // agree with kFrameHeaderBytes, which the reader uses.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  out.append(message);
  return out;
}

void FrameReader::feed(std::string_view bytes) {
  if (broken_) return;
  // What was taken goes before the buffer grows, so it holds at most one frame and a piece. A
  // reader drained after each piece keeps only a piece's tail here, so the move costs no more than
  // the append.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

// An error means the stream is broken for good; an empty optional means more bytes are needed;
// otherwise one message is taken. A piece can hold several frames, so call it until it gives none.
// A frame of length 0 is a message too, an empty string.
Result<std::optional<std::string>> FrameReader::next() {
  const auto broken = [] { return Error("a frame larger than " + std::to_string(kMaxFrameBytes) + " bytes"); };
  if (broken_) return broken();
  if (buffered() < kFrameHeaderBytes) return std::optional<std::string>{};
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    // Without the cast a byte from 0x80 up would be negative where char is signed and overwrite
    // the higher bits.
    size = (size << 8) | static_cast<unsigned char>(buffer_[start_ + i]);
  }
  // Judged by the header alone, so an absurd length is refused before its bytes are gathered.
  if (size > kMaxFrameBytes) {
    broken_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    return broken();
  }
  if (buffered() < kFrameHeaderBytes + size) return std::optional<std::string>{};
  std::string out = buffer_.substr(start_ + kFrameHeaderBytes, size);
  // Two messages of 5 bytes in one piece make 18 bytes with their headers: start_ goes to 9, then
  // to 18, where the buffer is emptied.
  start_ += kFrameHeaderBytes + size;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace node_lib::window_messages
