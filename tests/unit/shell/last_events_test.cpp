// What the shell keeps for a page that starts listening late: the last of the two node status
// events, replaced by each newer one; the warnings and errors logged before the first page listened
// to the log, for that page only; nothing of any other event.
#include "shell/last_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace node_lib::shell {
namespace {

TEST(LastEvents, KeepsTheLastNodeStatusAndControlStatusOnly) {
  LastEvents kept;
  EXPECT_EQ(kept.last("node:status"), std::nullopt);
  EXPECT_EQ(kept.last("node:control-status"), std::nullopt);

  struct Step {
    const char* name;
    const char* payload;
  };
  const Step steps[] = {
      {"node:status", R"({"connected":false,"message":"connecting","running":true})"},
      {"node:control-status", R"({"accepting":true,"message":"Waiting for work","phase":"idle","running":true})"},
      {"node:log", R"({"level":"info","message":"hello"})"},
      {"node:job", R"({"job_id":"j1","kind":"image","state":"started"})"},
      {"node:status", R"({"connected":true,"message":"online","running":true})"},
      {"node:statusx", R"({"connected":false})"},
  };
  for (const Step& step : steps) kept.keep(step.name, step.payload);
  EXPECT_EQ(kept.last("node:status"), R"({"connected":true,"message":"online","running":true})");
  EXPECT_EQ(kept.last("node:control-status"),
            R"({"accepting":true,"message":"Waiting for work","phase":"idle","running":true})");
  for (const char* other : {"node:log", "node:job", "node:statusx", "Node:status", ""}) {
    EXPECT_EQ(kept.last(other), std::nullopt) << other;
  }
}

std::string log_payload(const std::string& level, int n) {
  return R"({"level":")" + level + R"(","message":"line )" + std::to_string(n) + R"("})";
}

// The start's warnings come before any page (the window is shown later, or never with
// "--background"): the last 20 warnings and errors go to the first page that listens to the log.
TEST(LastEvents, HandsTheEarlyWarningsAndErrorsToTheFirstLogListenerOnly) {
  struct Case {
    const char* name;
    int warnings;  // warnings and errors (alternating) logged before the first listener
    int first;     // the number of the first line handed over
  };
  for (const Case& c : {Case{"none", 0, 0}, Case{"a few", 3, 0}, Case{"exactly the bound", 20, 0},
                        Case{"more than the bound", 45, 25}}) {
    SCOPED_TRACE(c.name);
    LastEvents kept;
    std::vector<std::string> given;
    for (int i = 0; i < c.warnings; ++i) {
      given.push_back(log_payload(i % 2 == 0 ? "warning" : "error", i));
      kept.keep("node:log", given.back());
      // Neither information lines, nor other events, nor a text that is not a log record count.
      kept.keep("node:log", log_payload("info", 1000 + i));
      kept.keep("node:job", R"({"job_id":"j1","kind":"image","state":"started","level":"warning"})");
      kept.keep("node:log", "not json");
    }
    // Another event's listener takes nothing.
    EXPECT_TRUE(kept.take_early_logs("node:status").empty());
    EXPECT_TRUE(kept.take_early_logs("node:job").empty());
    const std::vector<std::string> want(given.begin() + c.first, given.end());
    EXPECT_EQ(kept.take_early_logs("node:log"), want);
    // Once a page has listened to the log, lines reach the listening pages as they come.
    kept.keep("node:log", log_payload("warning", 2000));
    EXPECT_TRUE(kept.take_early_logs("node:log").empty());
  }
}

}  // namespace
}  // namespace node_lib::shell
