/*
 * Exercises a gate that hands out one work permit at a time, can be set to draining, and publishes
 * its state to subscribers. A table replays setup steps on a fresh gate and checks one operation's
 * permit, watcher wake-up and resulting state. The coroutine tests spawn waiters and use short
 * sleeps to park them before the gate is drained, resumed or released, so the order of those calls
 * is part of each scenario. Gate handles are copied into the tasks and act on the same state, so
 * the test's own handle shows what a task did. The last test races plain threads over one gate.
 */
#include "core/work_gate.hpp"

#include "testing/async_test.hpp"
#include "support/cancel_flag.hpp"
#include "support/queue.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace node_lib::work_gate {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const WorkGateState kIdle{"", "", false, true};
// A draining gate without any permit out still reads as busy, with "node-control" as its source.
// Busy therefore does not prove that a permit exists.
const WorkGateState kDrainingIdle{"node-control", "draining", true, false};

WorkGateState state(std::string source, std::string job, bool busy, bool accepting) {
  return WorkGateState{std::move(source), std::move(job), busy, accepting};
}

// Text for failure messages. kDrainingIdle comes out as {node-control,draining,busy,draining}: the
// second field is the job id, the last one the accepting flag.
std::string show(const WorkGateState& s) {
  return "{" + s.source + "," + s.job_id + "," + (s.busy ? "busy" : "free") + "," +
         (s.accepting ? "accepting" : "draining") + "}";
}

// One step applied to a gate; permits taken are kept until a Release step drops the last one.
enum class Op {
  Drain,
  Resume,
  TryAcquireRelay,   // source "relay", id "job-1"
  AcquireRelay,      // waits; must complete at once where used
  AcquireStop,       // node-control "stop-after-current"
  AcquireForceStop,  // node-control "force-stop"
  TryReserveUpdate,
  Release,
};

struct Transition {
  const char* name;
  // Run in order before the watcher subscribes, so the writes these steps make do not count
  // towards `written`.
  std::vector<Op> setup;
  Op op;
  bool permit_taken;  // for the acquiring ops: whether `op` yields a permit
  bool written;       // watchers woken by `op`
  WorkGateState after;
};

// Runs one step and passes a new permit to the caller, who must keep it: dropping the result
// releases the gate again. An empty result means either a refusal or a step that takes no permit,
// and acquiring() tells the two apart. Of the steps, Release is the one that touches `held`.
Awaitable<std::optional<WorkPermit>> apply(DeviceWorkGate& gate, Op op,
                                           std::vector<WorkPermit>& held) {
  switch (op) {
    case Op::Drain:
      gate.begin_drain();
      break;
    case Op::Resume:
      gate.resume();
      break;
    case Op::TryAcquireRelay:
      co_return gate.try_acquire("relay", "job-1");
    case Op::AcquireRelay: {
      auto wait = gate.acquire("relay", "job-1");
      // The timeout turns a wait that would hang into an empty result, which the table then
      // reports as a missing permit.
      co_return co_await async::with_timeout(5s, std::move(wait));
    }
    case Op::AcquireStop: {
      auto wait = gate.acquire("node-control", "stop-after-current");
      co_return co_await async::with_timeout(5s, std::move(wait));
    }
    case Op::AcquireForceStop: {
      auto wait = gate.acquire("node-control", "force-stop");
      co_return co_await async::with_timeout(5s, std::move(wait));
    }
    case Op::TryReserveUpdate:
      co_return gate.try_reserve_update();
    case Op::Release:
      // Destroying the permit is what releases it. pop_back needs a non-empty vector, so a row
      // that uses Release must take a permit in its setup first.
      held.pop_back();
      break;
  }
  co_return std::nullopt;
}

// Keep this in step with Op. A permit-taking step left out here would lose its permit at the end
// of the setup iteration, and its result would go unchecked.
bool acquiring(Op op) {
  return op == Op::TryAcquireRelay || op == Op::AcquireRelay || op == Op::AcquireStop ||
         op == Op::AcquireForceStop || op == Op::TryReserveUpdate;
}

Awaitable<void> every_transition() {
  // Draining turns away relay work but lets node-control and the update reservation through. A
  // refused attempt writes nothing, whereas drain and resume wake watchers even when the value
  // stays equal. Resume keeps a relay or update holder and flips accepting, but wipes a
  // node-control claim: after Drain, AcquireStop, Resume the state is kIdle although the permit is
  // still in `held`, and the later Release writes kIdle once more.
  const std::vector<Transition> table = {
      {"new gate", {}, Op::Resume, false, true, kIdle},
      {"drain idle", {}, Op::Drain, false, true, kDrainingIdle},
      {"drain twice writes again", {Op::Drain}, Op::Drain, false, true, kDrainingIdle},
      {"drain while relay holds", {Op::TryAcquireRelay}, Op::Drain, false, true,
       state("relay", "job-1", true, false)},
      {"resume draining idle", {Op::Drain}, Op::Resume, false, true, kIdle},
      {"resume while relay holds", {Op::TryAcquireRelay, Op::Drain}, Op::Resume, false, true,
       state("relay", "job-1", true, true)},
      {"resume leaves the update holder", {Op::Drain, Op::TryReserveUpdate}, Op::Resume, false,
       true, state("node-update", "updating", true, true)},
      {"resume clears a held node-control claim", {Op::Drain, Op::AcquireStop}, Op::Resume, false,
       true, kIdle},
      {"try_acquire idle", {}, Op::TryAcquireRelay, true, true, state("relay", "job-1", true, true)},
      {"try_acquire draining", {Op::Drain}, Op::TryAcquireRelay, false, false, kDrainingIdle},
      {"try_acquire held", {Op::TryAcquireRelay}, Op::TryAcquireRelay, false, false,
       state("relay", "job-1", true, true)},
      {"try_acquire while update reserved", {Op::TryReserveUpdate}, Op::TryAcquireRelay, false,
       false, state("node-update", "updating", true, true)},
      {"acquire idle", {}, Op::AcquireRelay, true, true, state("relay", "job-1", true, true)},
      {"node-control acquire on draining gate", {Op::Drain}, Op::AcquireStop, true, true,
       state("node-control", "stop-after-current", true, false)},
      {"force-stop acquire on draining gate", {Op::Drain}, Op::AcquireForceStop, true, true,
       state("node-control", "force-stop", true, false)},
      {"node-control acquire on accepting gate", {}, Op::AcquireStop, true, true,
       state("node-control", "stop-after-current", true, true)},
      {"reserve update idle", {}, Op::TryReserveUpdate, true, true,
       state("node-update", "updating", true, true)},
      {"reserve update draining", {Op::Drain}, Op::TryReserveUpdate, true, true,
       state("node-update", "updating", true, false)},
      {"reserve update held", {Op::TryAcquireRelay}, Op::TryReserveUpdate, false, false,
       state("relay", "job-1", true, true)},
      {"release accepting", {Op::TryAcquireRelay}, Op::Release, false, true, kIdle},
      {"release draining", {Op::TryAcquireRelay, Op::Drain}, Op::Release, false, true,
       kDrainingIdle},
      {"release node-control on draining gate", {Op::Drain, Op::AcquireStop}, Op::Release, false,
       true, kDrainingIdle},
      {"release update on draining gate", {Op::Drain, Op::TryReserveUpdate}, Op::Release, false,
       true, kDrainingIdle},
      {"release after resume cleared the claim", {Op::Drain, Op::AcquireStop, Op::Resume},
       Op::Release, false, true, kIdle},
  };
  for (const auto& t : table) {
    DeviceWorkGate gate;
    std::vector<WorkPermit> held;
    for (Op step : t.setup) {
      auto p = co_await apply(gate, step, held);
      if (acquiring(step)) {
        // The ASSERT macros contain a plain return, which a coroutine may not have, so failures
        // are recorded with EXPECT and the code guards itself with an if.
        EXPECT_TRUE(p.has_value()) << t.name << ": setup step failed";
        if (p) held.push_back(std::move(*p));
      }
    }
    // Subscribed after the setup and before the tested step, so has_changed() answers for that
    // step alone.
    auto watcher = gate.subscribe();
    // `p` has to live until the checks below are done, since its destruction would release the
    // gate and change the state they read.
    auto p = co_await apply(gate, t.op, held);
    if (acquiring(t.op)) {
      EXPECT_EQ(p.has_value(), t.permit_taken) << t.name;
    }
    EXPECT_EQ(watcher.has_changed(), t.written) << t.name;
    EXPECT_EQ(gate.current(), t.after) << t.name << ": " << show(gate.current());
    // Holds in every row: the gate is busy exactly when it names a source, and that includes the
    // draining gate without a holder.
    EXPECT_EQ(gate.current().busy, !gate.current().source.empty()) << t.name;
  }
}

TEST(DeviceWorkGate, EveryStateTransition) { EXPECT_TRUE(node_test::run_async(every_transition())); }

// Takes everything by value, because the spawned task keeps running after the spawning loop has
// moved on. The logged text pairs the waiter's id with the job id the gate shows, so "a:a" proves
// that the state already names the waiter when acquire returns.
Awaitable<void> record_acquire(DeviceWorkGate gate, std::string id,
                               async::UnboundedSender<std::string> order) {
  auto permit = co_await gate.acquire("relay", id);
  order.send(id + ":" + gate.current().job_id);
  // The permit stays held across this suspension, so the other waiters get a chance to run and
  // must still wait their turn.
  co_await async::sleep_for(1ms);
}

Awaitable<void> arrival_order() {
  auto ex = co_await asio::this_coro::executor;
  DeviceWorkGate gate;
  auto first = gate.try_acquire("relay", "holder");
  EXPECT_TRUE(first.has_value());
  auto [tx, rx] = async::make_unbounded_queue<std::string>();
  async::TaskGroup waiters(ex);
  for (std::string id : {"a", "b", "c", "d"}) {
    waiters.spawn(record_acquire(gate, id, tx));
    co_await async::sleep_for(1ms);  // each waits before the next arrives
  }
  // Drops the test's own sender. The queue then closes when the last waiter ends; with this sender
  // alive the receive loop below would not finish.
  tx.reset();
  // A try does not join the line: "late" is refused at once and is absent from the order checked
  // below.
  EXPECT_FALSE(gate.try_acquire("relay", "late").has_value());
  // Starts the chain: a gets the permit, and each release passes it on to the next in line.
  first.reset();
  std::vector<std::string> order;
  for (;;) {
    auto got = co_await rx.receive();
    if (!got) break;
    order.push_back(*got);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a:a", "b:b", "c:c", "d:d"}));
  // The queue closes when the last task's sender parameter is destroyed, which happens after its
  // local permit is gone. The gate is therefore already idle here.
  EXPECT_EQ(gate.current(), kIdle);
}

TEST(DeviceWorkGate, WaitersAreServedInArrivalOrder) {
  EXPECT_TRUE(node_test::run_async(arrival_order()));
}

Awaitable<void> drain_during_wait() {
  auto ex = co_await asio::this_coro::executor;
  DeviceWorkGate gate;
  auto running = gate.try_acquire("relay", "r1");
  // The task has to be parked in the line before the drain, which the sleep after it allows for.
  auto waiting = async::spawn_task(ex, gate.acquire("relay", "r2"));
  co_await async::sleep_for(2ms);
  // The drain must come before the release. In the other order r2 would find an accepting gate and
  // simply get the permit.
  gate.begin_drain();
  running.reset();
  // r2 got the permit but found the gate draining: it gave the permit back and waits again.
  co_await async::sleep_for(5ms);
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(gate.current(), kDrainingIdle);
  {
    // Stop's wait proceeds on the draining gate, and its release leaves the gate draining.
    auto stop_wait = gate.acquire("node-control", "stop-after-current");
    // r2 arrived first, yet the stop request gets through. This works because a relay waiter does
    // not block the permit line while the gate is draining; if it did, this wait would run into
    // its timeout.
    auto stop = co_await async::with_timeout(5s, std::move(stop_wait));
    EXPECT_TRUE(stop.has_value());
    EXPECT_EQ(gate.current(), state("node-control", "stop-after-current", true, false));
  }
  co_await async::sleep_for(2ms);
  // The stop permit has been released at the end of the block, and that release must not let r2 in
  // either.
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(gate.current(), kDrainingIdle);
  gate.resume();
  auto permit = co_await waiting.join();
  EXPECT_TRUE(permit.ok());
  // The joined result still owns r2's permit, so the gate shows it as the holder.
  EXPECT_EQ(gate.current(), state("relay", "r2", true, true));
}

TEST(DeviceWorkGate, DrainWhileAnAcquireWaits) {
  EXPECT_TRUE(node_test::run_async(drain_during_wait()));
}

// The hour stands for a job that does not end by itself. The permit is a local of this coroutine,
// so aborting the task at the sleep destroys it.
Awaitable<void> hold_forever(DeviceWorkGate gate) {
  auto permit = co_await gate.acquire("relay", "stuck");
  co_await async::sleep_for(1h);
}

Awaitable<void> cancelled_waiters() {
  auto ex = co_await asio::this_coro::executor;
  DeviceWorkGate gate;
  {
    // Cancelled while waiting for the permit, and while waiting for the gate to accept.
    auto holder = gate.try_acquire("relay", "holder");
    auto for_permit = gate.acquire("relay", "gives-up");
    // After 5 ms the wait is given up while "holder" still has the permit. The block then ends and
    // releases the holder.
    EXPECT_FALSE((co_await async::with_timeout(5ms, std::move(for_permit))).has_value());
  }
  // Had the abandoned wait kept its place in line, the release would have gone to it and the state
  // would name "gives-up".
  EXPECT_EQ(gate.current(), kIdle);
  gate.begin_drain();
  auto for_accept = gate.acquire("relay", "gives-up");
  // Here the permit is free and the wait is parked on the draining gate instead, which is the
  // other place where a wait can be dropped.
  EXPECT_FALSE((co_await async::with_timeout(5ms, std::move(for_accept))).has_value());
  gate.resume();
  EXPECT_EQ(gate.current(), kIdle);
  // The permit is a temporary that is released at the end of this statement, leaving the gate free
  // for the task below.
  EXPECT_TRUE(gate.try_acquire("relay", "next").has_value());

  // A task aborted while it holds the permit releases it like a normal end.
  auto task = async::spawn_task(ex, hold_forever(gate));
  co_await async::sleep_for(2ms);
  EXPECT_EQ(gate.current(), state("relay", "stuck", true, true));
  task.abort();
  // An aborted task joins as not ok. Waiting for the join matters, because the permit is gone once
  // the task has been torn down.
  EXPECT_FALSE((co_await task.join()).ok());
  EXPECT_EQ(gate.current(), kIdle);
  EXPECT_TRUE(gate.try_acquire("relay", "after").has_value());
}

TEST(DeviceWorkGate, CancelledOrAbortedHoldersLeaveNoPermitBehind) {
  EXPECT_TRUE(node_test::run_async(cancelled_waiters()));
}

// A wait at the gate unless a flag rises: what ends it, and that it never keeps a permit it did not
// hand back.
enum class FlagStep { none, raise, write_false, drop_setter };

struct UnlessCase {
  const char* name;
  bool draining;                // the gate does not accept work while the wait starts
  bool raised_before;           // the flag is up before the wait starts
  // Whether losing the flag's setter ends the wait: with `cancels` it ends empty, with `ignored`
  // it goes on as if the flag stayed down.
  async::DroppedSender dropped;
  FlagStep step;                // done to the flag while the wait is parked
  bool ends_empty;              // the step ends the wait with nothing
};

// Keeps its own gate handle and flag receiver in the coroutine frame, so the spawned task can
// outlive the expressions that created them.
Awaitable<std::optional<WorkPermit>> wait_unless(DeviceWorkGate gate, async::CancelReceiver cancel,
                                                 async::DroppedSender dropped) {
  auto waiting = gate.acquire_unless("relay", "queued", std::move(cancel), dropped);
  co_return co_await std::move(waiting);
}

Awaitable<void> acquire_unless_cases() {
  auto ex = co_await asio::this_coro::executor;
  using async::DroppedSender;
  const std::vector<UnlessCase> table = {
      {"raised while waiting for the permit", false, false, DroppedSender::cancels, FlagStep::raise, true},
      {"raised while the gate drains", true, false, DroppedSender::cancels, FlagStep::raise, true},
      {"raised before, on a free gate", false, true, DroppedSender::cancels, FlagStep::none, true},
      {"a write of false keeps it waiting", false, false, DroppedSender::cancels, FlagStep::write_false, false},
      {"a dropped setter cancels", false, false, DroppedSender::cancels, FlagStep::drop_setter, true},
      {"a dropped setter is ignored", false, false, DroppedSender::ignored, FlagStep::drop_setter, false},
      {"a dropped setter is ignored while draining", true, false, DroppedSender::ignored, FlagStep::drop_setter,
       false},
  };
  for (const auto& t : table) {
    DeviceWorkGate gate;
    auto holder = gate.try_acquire("relay", "holder");
    if (t.draining) gate.begin_drain();
    // Held by pointer so that the drop_setter step can destroy the setter while the wait still has
    // its receiver.
    auto flag = std::make_unique<async::CancelFlag>();
    if (t.raised_before) {
      // Frees the permit first, so the row shows that a raised flag ends the wait even when
      // nothing else stands in its way.
      holder.reset();
      flag->cancel();
    }
    // In the raised_before row the receiver is created after cancel(), so a late subscriber must
    // see the flag as up.
    auto waiting = async::spawn_task(ex, wait_unless(gate, flag->subscribe(), t.dropped));
    co_await async::sleep_for(3ms);
    switch (t.step) {
      case FlagStep::none:
        break;
      case FlagStep::raise:
        flag->cancel();
        break;
      case FlagStep::write_false:
        flag->set(false);
        break;
      case FlagStep::drop_setter:
        flag.reset();
        break;
    }
    if (!t.ends_empty) {
      co_await async::sleep_for(3ms);
      EXPECT_FALSE(waiting.is_finished()) << t.name;
      // Still queued: it takes the permit once the gate accepts and the holder lets go.
      if (t.draining) gate.resume();
      holder.reset();
    }
    auto joining = waiting.join();
    auto joined = co_await async::with_timeout(5s, std::move(joining));
    EXPECT_TRUE(joined && joined->ok()) << t.name;
    if (!joined || !joined->ok()) continue;
    // The first star opens the timeout's optional and the second the join result, which leaves the
    // optional permit that the wait returned.
    std::optional<WorkPermit>& permit = **joined;
    EXPECT_EQ(permit.has_value(), !t.ends_empty) << t.name;
    if (permit) EXPECT_EQ(gate.current(), state("relay", "queued", true, true)) << t.name;
    // Gives back the waiter's permit, then the holder's, then reopens the gate. In rows that went
    // through the still-queued branch the holder is already empty and the gate resumed, so
    // repeating both changes nothing.
    permit.reset();
    holder.reset();
    if (t.draining) gate.resume();
    EXPECT_EQ(gate.current(), kIdle) << t.name;
    // The state alone is not enough proof, since it can read idle while a permit is out. A fresh
    // acquisition shows that the permit really came back.
    EXPECT_TRUE(gate.try_acquire("relay", "next").has_value()) << t.name << ": a permit was left behind";
  }
}

TEST(DeviceWorkGate, AWaitUnlessAFlagRisesEndsOnTheFlagAloneAndLeavesNoPermit) {
  EXPECT_TRUE(node_test::run_async(acquire_unless_cases()));
}

// The permit handed to a waiter at the moment its flag rises goes on to the next one in line.
Awaitable<void> grant_and_cancel_at_once() {
  auto ex = co_await asio::this_coro::executor;
  DeviceWorkGate gate;
  auto holder = gate.try_acquire("relay", "holder");
  async::CancelFlag flag;
  auto first = async::spawn_task(ex, wait_unless(gate, flag.subscribe(), async::DroppedSender::cancels));
  // The pause puts the first waiter in line before the second arrives, which fixes who is offered
  // the permit.
  co_await async::sleep_for(2ms);
  auto second = async::spawn_task(ex, gate.acquire("relay", "second"));
  co_await async::sleep_for(2ms);
  holder.reset();  // hands the permit to the first waiter, which has not run yet
  // Nothing suspends between the release and this call, so the first waiter finds both events
  // pending when it runs. The test accepts either result from it, a permit or nothing.
  flag.cancel();
  auto joining_first = first.join();
  auto got_first = co_await async::with_timeout(5s, std::move(joining_first));
  EXPECT_TRUE(got_first && got_first->ok());
  // As its callers do: a permit that comes with a raised flag is dropped at once.
  if (got_first && got_first->ok()) (**got_first).reset();
  auto joining_second = second.join();
  auto got_second = co_await async::with_timeout(5s, std::move(joining_second));
  EXPECT_TRUE(got_second && got_second->ok());
  // got_second still owns the permit. If the first waiter had swallowed the grant, the join above
  // would have timed out.
  EXPECT_EQ(gate.current(), state("relay", "second", true, true));
}

TEST(DeviceWorkGate, APermitGrantedAsTheFlagRisesGoesToTheNextWaiter) {
  EXPECT_TRUE(node_test::run_async(grant_and_cancel_at_once()));
}

// Forwards every state it is woken for, as the relay agent's availability watcher does.
Awaitable<void> forward_states(async::WatchReceiver<WorkGateState> rx,
                               async::UnboundedSender<WorkGateState> out) {
  for (;;) {
    const bool changed = co_await rx.changed();
    if (!changed) co_return;
    // The value is read after the wake-up, so two writes made before this task runs could be seen
    // as one. The test below therefore waits for each state before it writes again.
    out.send(rx.get());
  }
}

enum class Write { TakeRelay, Drain, Release, ReserveUpdate, Resume };

// Plain function, not a lambda table: keeps capturing lambdas out of the coroutine frame (g++ 12).
void perform(Write w, DeviceWorkGate& gate, std::optional<WorkPermit>& permit) {
  switch (w) {
    case Write::TakeRelay:
      permit = gate.try_acquire("relay", "j");
      break;
    case Write::Drain:
      gate.begin_drain();
      break;
    case Write::Release:
      permit.reset();
      break;
    case Write::ReserveUpdate:
      // `permit` must be empty before a taking step. The attempt runs before the assignment, so an
      // old permit would still block it, and the assignment would then drop that old permit.
      permit = gate.try_reserve_update();
      break;
    case Write::Resume:
      gate.resume();
      break;
  }
}

Awaitable<void> subscriber_sees_every_write() {
  auto ex = co_await asio::this_coro::executor;
  DeviceWorkGate gate;
  auto queue = async::make_unbounded_queue<WorkGateState>();
  // subscribe() is evaluated here and not when the task first runs, so the first write below
  // cannot be missed.
  auto watcher = async::spawn_task(ex, forward_states(gate.subscribe(), queue.first));
  // Leaves the watcher with the single sender. Should the watcher end early, the receive below
  // returns nothing instead of waiting for its timeout.
  queue.first.reset();
  std::optional<WorkPermit> permit;
  struct Step {
    Write write;
    WorkGateState seen;
  };
  const std::vector<Step> steps = {
      {Write::TakeRelay, state("relay", "j", true, true)},
      {Write::Drain, state("relay", "j", true, false)},
      {Write::Release, kDrainingIdle},
      {Write::Drain, kDrainingIdle},  // equal values, still a write
      {Write::ReserveUpdate, state("node-update", "updating", true, false)},
      {Write::Resume, state("node-update", "updating", true, true)},
      {Write::Release, kIdle},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    perform(steps[i].write, gate, permit);
    auto next = queue.second.receive();
    auto seen = co_await async::with_timeout(5s, std::move(next));
    // The outer optional is empty on a timeout, the inner one on a closed queue. Both count as a
    // missed write.
    EXPECT_TRUE(seen && *seen && **seen == steps[i].seen)
        << "step " << i << ": " << (seen && *seen ? show(**seen) : "nothing");
  }
}

TEST(DeviceWorkGate, SubscriberSeesEveryWrite) {
  EXPECT_TRUE(node_test::run_async(subscriber_sees_every_write()));
}

// Four threads make 5000 attempts each, 20000 in all. A refusal is normal and is skipped without a
// retry, so the loops end however the race goes.
TEST(DeviceWorkGate, TryAcquireRacingReleaseNeverHandsOutTwoPermits) {
  DeviceWorkGate gate;
  std::atomic<int> holders{0}, max_holders{0}, granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        auto p = gate.try_acquire("relay", std::to_string(t));
        if (!p) continue;
        // Counted up while the permit is held and down before `p` is destroyed. A value of 2 thus
        // means that two permits really overlapped; counting down after the release could show 2
        // by mistake.
        const int now = ++holders;
        int seen = max_holders.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop stops
        // once another thread has stored a value at least as large.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        ++granted;
        --holders;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Exactly 1: a 0 would mean that no thread ever got a permit, a 2 that two had one together.
  EXPECT_EQ(max_holders.load(), 1);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(gate.current(), kIdle);
  EXPECT_TRUE(gate.try_acquire("relay", "last").has_value());
}

}  // namespace
}  // namespace node_lib::work_gate
