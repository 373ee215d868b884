// What the shell keeps for a page that starts listening late: the last of the two node status
// events, replaced by each newer one, and nothing of any other event.
#include "shell/last_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace node_lib::shell
