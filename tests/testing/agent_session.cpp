/*
 * Runs a relay session loop against fakes and gives tests bounded ways to watch it. The
 * constructor saves a sign-in and gives the fake relay its token. `start` then spawns the loop and
 * hands back its stop sender and task handle, which `finish` takes to end and join it. In between,
 * the event helpers read the recorder that `app` shares with the loop, and `next` takes frames
 * from the relay. A wait that runs out becomes an error, false or null, not a hang.
 */
#include "testing/agent_session.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/deviceauth/deviceauth.hpp"
#include "support/timer.hpp"
#include "testing/sign_in.hpp"

namespace node_test {

namespace agent = node_lib::agent;
namespace async = node_lib::async;
using node_lib::Error;
using node_lib::Status;

AgentSessionTest::AgentSessionTest() {
  // The order matters: the token is read back from the file just written and then given to the
  // relay, so the saved sign-in and the relay agree.
  write_fresh_sign_in(dir_.path());
  token_ = node_lib::deviceauth::load(sign_in())->access_token;
  relay_ = std::make_unique<FakeRelay>(FakeRelayOptions{token_, std::nullopt});
  runtime_.pin(dir_ / "runtime", runtime_scenario("ostrel 9.9.9", R"({"models":[]})"));
}

agent::AgentOptions AgentSessionTest::options() const {
  using namespace std::chrono_literals;
  agent::AgentOptions o;
  o.timings.reconnect_delay = 100ms;
  // An hour is far beyond the default waits of 10 and 20 seconds, so neither periodic job comes
  // due in a test that keeps these values.
  o.timings.ping_period = std::chrono::hours(1);
  o.timings.token_check_period = std::chrono::hours(1);
  o.timings.teardown_grace = 200ms;
  o.timings.handshake_timeout = 5s;
  o.timings.write_timeout = 5s;
  o.runtime = runtime_.runtime();
  o.account = account_.service();
  // One path in the test's own directory stands for all five programs, so the result does not
  // depend on the tools this machine has.
  const std::string missing = (dir_ / "no-such-tool").string();
  o.hardware.source = node_lib::platform::Source::macos_tools;
  o.hardware.programs = {missing, missing, missing, missing, missing};
  o.inventory_sources.env = node_lib::env::Env();
  o.inventory_sources.host_name = [] { return std::optional<std::string>("studio.local"); };
  o.inventory_sources.logical_processors = [] { return std::optional<std::uint32_t>(8); };
  return o;
}

node_lib::app::NodeConfig AgentSessionTest::config() const {
  return node_lib::app::NodeConfig{relay_->url(), sign_in(), "Studio", "dev-1", {" sdxl", "flux", "sdxl"}};
}

node_lib::app::AppHandle AgentSessionTest::app() const {
  node_lib::app::AppHandle a;
  a.config_dir = node_lib::platform::ConfigDir::at(dir_.path());
  a.events = events_;
  return a;
}

async::Awaitable<AgentSessionTest::Running> AgentSessionTest::start(agent::AgentOptions options,
                                                                    node_lib::app::NodeConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The watch starts at false. The receiver goes into the loop, and the sender leaves in `Running`
  // for `finish` to fire.
  auto [stop_tx, stop_rx] = async::make_watch(false);
  auto loop = agent::run_agent_with(std::move(options), app(), std::move(config), std::move(stop_rx), gate_);
  Running running{std::move(stop_tx), async::spawn_task(ex, std::move(loop))};
  co_return std::move(running);
}

async::Awaitable<bool> AgentSessionTest::finish(Running running, bool stop, std::chrono::milliseconds limit) {
  // With `stop` false the loop has to end by itself within the limit.
  if (stop) running.stop.send(true);
  auto joining = running.loop.join();
  // Two layers: the outer optional is empty on a time-out, and the Status inside tells how the
  // loop itself ended.
  std::optional<Status> joined = co_await async::with_timeout(limit, std::move(joining));
  if (!joined) {
    ADD_FAILURE() << "the session loop did not end within " << limit.count() << " ms";
    co_return false;
  }
  if (!*joined) {
    ADD_FAILURE() << "the session loop failed: " << joined->error().message();
    co_return false;
  }
  co_return true;
}

async::Awaitable<Status> AgentSessionTest::until_event(std::string line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<std::string> lines = events_->lines();
    for (const std::string& l : lines) {
      if (l == line) co_return Status{};
    }
    // Checked after the scan, so an event already recorded counts even when the time has run out.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      std::string seen;
      for (const std::string& l : lines) seen += "\n  " + l;
      co_return Error("no event " + line + "; events:" + seen);
    }
    // Waits for one event more than the snapshot held: after 3 lines, for the fourth. An event
    // that arrived since the snapshot is counted too, so it is not missed. The outcome is dropped
    // because the next round scans and checks the time again.
    auto more = events_->wait_for_count(lines.size() + 1);
    (void)co_await async::with_timeout(deadline - now, std::move(more));
  }
}

async::Awaitable<Status> AgentSessionTest::until_events(std::size_t count, std::chrono::milliseconds limit) {
  auto enough = events_->wait_for_count(count);
  const bool arrived = co_await async::with_timeout(limit, std::move(enough));
  if (arrived) co_return Status{};
  co_return Error("expected " + std::to_string(count) + " events, saw " + std::to_string(events_->events().size()));
}

async::Awaitable<nlohmann::json> AgentSessionTest::next(std::string type, std::chrono::milliseconds limit) {
  auto waiting = relay_->next_frame(std::move(type), limit);
  const node_lib::Result<RelayFrame> frame = co_await std::move(waiting);
  co_return frame_json(frame);
}

std::vector<std::string> AgentSessionTest::statuses() const {
  std::vector<std::string> out;
  for (const auto& e : events_->events()) {
    // An event without a message adds an empty string instead of dropping out, so positions still
    // match the events.
    if (e.name == "node:status") out.push_back(e.payload.value("message", ""));
  }
  return out;
}

std::vector<std::string> AgentSessionTest::logs() const {
  std::vector<std::string> out;
  for (const auto& e : events_->events()) {
    if (e.name == "node:log") out.push_back(e.payload.value("level", "") + " " + e.payload.value("message", ""));
  }
  return out;
}

void AgentSessionTest::save_fresh_token(const std::string& access_token) const {
  node_lib::deviceauth::TokenSet set;
  set.access_token = access_token;
  set.refresh_token = "refresh-1";
  set.token_type = "Bearer";
  // Atomically, as the node itself writes it: a check never reads half a file.
  const Status saved = node_lib::deviceauth::save(sign_in(), set);
  if (!saved) ADD_FAILURE() << saved.error().message();
}

nlohmann::json frame_json(const node_lib::Result<RelayFrame>& frame) {
  if (!frame) {
    ADD_FAILURE() << frame.error().message();
    // Becomes a JSON null; the recorded failure does not stop the test, so the caller goes on with
    // it.
    return nullptr;
  }
  return frame->json();
}

}  // namespace node_test
