// The shell's event sink: names it refuses are not delivered, failed deliveries are ignored.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"

namespace {

using namespace node_lib;

// The accepted names cover letters of both cases, a digit and the characters colon, hyphen, slash
// and underscore. A space, a full stop, a letter outside ASCII, a trailing newline or an empty
// name makes the whole name invalid.
TEST(EventSink, EventNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"node:status", true},      {"node:control-status", true}, {"a/b_c-9:Z", true},
      {"", false},                {"node status", false},        {"node.status", false},
      {"nöde", false},            {"node:status\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(event_sink::valid_event_name(c.name), c.valid) << c.name;
}

TEST(EventSink, DeliversValidNamesAndIgnoresFailures) {
  std::vector<std::string> delivered;
  int calls = 0;
  event_sink::EventSink sink([&](std::string_view name, const nlohmann::json& payload) -> Status {
    // Counted before the outcome is decided, so calls shows what reached this function and
    // delivered only what succeeded.
    ++calls;
    if (name == "fails") return Error("page gone");
    if (name == "throws") throw std::runtime_error("boom");
    delivered.push_back(std::string(name) + " " + payload.dump());
    return {};
  });
  sink.emit_event("node:log", nlohmann::json{{"level", "info"}});
  sink.emit_event("bad name", nlohmann::json::object());
  sink.emit_event("fails", nlohmann::json::object());
  sink.emit_event("throws", nlohmann::json::object());
  sink.emit_event("node:job", nlohmann::json{{"id", 1}});
  // Of five emits, "bad name" is refused before delivery, which leaves four calls. That "node:job"
  // still arrives after an error and an exception shows neither stops later events.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(delivered, (std::vector<std::string>{"node:log {\"level\":\"info\"}", "node:job {\"id\":1}"}));
}

}  // namespace
