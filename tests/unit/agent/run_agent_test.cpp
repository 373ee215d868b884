/*
 * Checks that the agent loop fits the app handle's session-loop slot, once at compile time and
 * once by assigning it, and holds the default timings and plan limits to fixed values. No loop is
 * run and no connection is made. A deliberate change of a default has to be made here as well.
 */
#include "agent/run_agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

namespace node_lib::agent {
namespace {

// The desktop shell installs the loop as the handle's session loop.
static_assert(std::is_convertible_v<decltype(&run_agent), app::SessionLoop>);

TEST(RunAgent, InstallsAsTheSessionLoop) {
  app::AppHandle app;
  app.session_loop = run_agent;
  EXPECT_TRUE(app.session_loop);
  // The second form builds the loop from explicit options. Both must leave the slot callable, so a
  // caller can use either.
  app.session_loop = session_loop(AgentOptions{});
  EXPECT_TRUE(app.session_loop);
}

TEST(RunAgent, TheNodesOwnTimings) {
  using namespace std::chrono_literals;
  // Default-constructed, so the table compares the values used when the caller sets none.
  const AgentTimings t;
  struct Case {
    const char* name;
    async::Duration value;
    async::Duration expected;
  };
  const Case cases[] = {{"reconnect wait", t.reconnect_delay, 3s},    {"ping period", t.ping_period, 20s},
                        {"token check", t.token_check_period, 30s},   {"teardown grace", t.teardown_grace, 2s},
                        {"handshake limit", t.handshake_timeout, 30s}, {"write limit", t.write_timeout, 30s},
                        {"job grace", t.job_grace, 5s},                {"relay ping after", t.relay_ping_after, 30s},
                        {"relay silence limit", t.relay_silence_limit, 90s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
  const model_plan::PlanLimits plan;
  EXPECT_EQ(plan.preflight, 120s) << "as long as the video preflight";
  EXPECT_EQ(plan.listing, 120s);
}

}  // namespace
}  // namespace node_lib::agent
