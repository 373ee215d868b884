#include "agent/run_agent.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace node_lib::agent {
namespace {

// The desktop shell installs the loop as the handle's session loop.
static_assert(std::is_convertible_v<decltype(&run_agent), app::SessionLoop>);

TEST(RunAgent, InstallsAsTheSessionLoop) {
  app::AppHandle app;
  app.session_loop = run_agent;
  EXPECT_TRUE(app.session_loop);
  app.session_loop = session_loop(AgentOptions{});
  EXPECT_TRUE(app.session_loop);
}

}  // namespace
}  // namespace node_lib::agent
