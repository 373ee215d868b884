// The update integration against the fake update framework (a real shared library, loaded the way
// the program loads it) with a hand-driven retry timer: start-up outcomes and their log lines, the
// user-initiated check, the update permit, postponed relaunches, installation on quit and the end of
// an update cycle.
#include "shell/updates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/shared_library.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using work_gate::DeviceWorkGate;
using work_gate::WorkGateState;

// The gate with no permit out and no drain.
const WorkGateState kIdle{};
// The gate while the updater holds its permit. A drain at that time changes only `accepting` to
// false; the source stays "node-update".
const WorkGateState kUpdating{.source = "node-update", .job_id = "updating", .busy = true, .accepting = true};
// try_acquire("relay", "job-1") produces this: its two arguments come back as source and job_id,
// so tests that compare with kJob take the permit under those names.
const WorkGateState kJob{.source = "relay", .job_id = "job-1", .busy = true, .accepting = true};
// A drain with no permit out also reads as busy, under a source of its own.
const WorkGateState kDraining{.source = "node-control", .job_id = "draining", .busy = true, .accepting = false};

// The fake framework's test hooks, from the same loaded copy the updater uses.
struct FakeUpdater {
  FakeUpdater() : library(*platform::SharedLibrary::open(NODE_FAKE_UPDATER)) {
    reset = hook<void (*)()>("fake_updater_reset");
    refuse_start = hook<void (*)(const char*)>("fake_updater_refuse_start");
    set_can_check = hook<void (*)(int)>("fake_updater_set_can_check");
    fire_install_on_quit = hook<int (*)()>("fake_updater_fire_install_on_quit");
    fire_postpone_relaunch = hook<int (*)()>("fake_updater_fire_postpone_relaunch");
    fire_cycle_finished = hook<void (*)(const char*)>("fake_updater_fire_cycle_finished");
    count_of = hook<int (*)(const char*)>("fake_updater_count");
    key_of = hook<const char* (*)()>("fake_updater_key");
  }
  // A missing symbol fails the test with its name and yields a null pointer. F must match the
  // signature of the exported function, since the cast checks nothing.
  template <typename F>
  F hook(const char* name) {
    Result<void*> address = library.symbol(name);
    EXPECT_TRUE(address) << name;
    return address ? reinterpret_cast<F>(*address) : nullptr;
  }
  int count(const char* what) const { return count_of(what); }

  // Has to stay open for as long as the pointers below are used, as they point into it.
  platform::SharedLibrary library;
  void (*reset)();
  void (*refuse_start)(const char*);
  void (*set_can_check)(int);
  int (*fire_install_on_quit)();
  // Returns 1 when the relaunch was postponed and 0 when it goes ahead at once.
  int (*fire_postpone_relaunch)();
  // The text may be null: tests end a cycle both with a reason and without one.
  void (*fire_cycle_finished)(const char*);
  int (*count_of)(const char*);
  const char* (*key_of)();
};

// Timers that tick only when the test says so.
class ManualTimers {
 public:
  // Shared by made_ and the handle given to the updater, so it can still be inspected after the
  // updater has dropped its handle.
  struct Timer {
    std::chrono::milliseconds every;
    std::function<void()> tick;
    bool stopped = false;
  };

  // The returned function refers to this object, which must therefore outlive every updater that
  // was given it.
  TimerFactory factory() {
    return [this](std::chrono::milliseconds every, std::function<void()> tick) -> std::unique_ptr<RepeatingTimer> {
      made_.push_back(std::make_shared<Timer>(Timer{every, std::move(tick)}));
      return std::make_unique<Handle>(made_.back());
    };
  }
  // One firing of every running timer.
  void tick() {
    // Goes over a copy because a tick may make a new timer, and growing made_ would invalidate the
    // iteration. Such a timer first fires in the next round.
    for (const std::shared_ptr<Timer>& timer : std::vector(made_)) {
      // Checked right before each call, so a timer stopped by an earlier tick of the same round no
      // longer fires.
      if (timer->stopped) continue;
      const std::function<void()> tick = timer->tick;  // the tick may stop its own timer
      tick();
    }
  }
  // Counts stopped timers as well, unlike running(), so a test can tell one timer that kept going
  // from several made in turn.
  std::size_t made() const { return made_.size(); }
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& timer : made_) n += timer->stopped ? 0 : 1;
    return n;
  }
  std::chrono::milliseconds interval(std::size_t i) const { return made_.at(i)->every; }

 private:
  struct Handle final : RepeatingTimer {
    explicit Handle(std::shared_ptr<Timer> t) : timer(std::move(t)) {}
    // Dropping the handle is the way to stop a timer. Its record stays in made_, so the positions
    // that interval() takes do not shift.
    ~Handle() override { timer->stopped = true; }
    std::shared_ptr<Timer> timer;
  };
  std::vector<std::shared_ptr<Timer>> made_;
};

// Wires an Updater to the fake framework, the manual timers and a reservation on gate_. Tests
// drive it from the framework's side with fake_ and from the job's side with gate_.
class Updates : public node_test::TempDirTest {
 protected:
  void SetUp() override {
    // The counters live in the loaded library and not in the fixture, so they are cleared by hand
    // before and after a test.
    fake_.reset();
    // Without a gate reserve() returns false, and every relaunch would look as if a job were
    // running.
    reservation_.keep_gate(gate_);
  }
  void TearDown() override { fake_.reset(); }

  // Points at the folder of the very library that fake_ opened, so its hooks see what the updater
  // does. Passing no value gives an installation without a key.
  static Installation with_fake(std::optional<std::string> key = "test-public-key") {
    return Installation{.public_key = std::move(key), .frameworks_dir = fs::path(NODE_FAKE_UPDATER).parent_path()};
  }
  // The callbacks refer to the fixture, so the updater must not outlive the test. It asks for the
  // permit through the first of the last two and gives it back through the second.
  std::unique_ptr<Updater> updater() {
    return std::make_unique<Updater>([this](const std::string& line) { lines_.push_back(line); }, timers_.factory(),
                                     [this] { return reservation_.reserve(); }, [this] { reservation_.release(); });
  }
  std::unique_ptr<Updater> started() {
    auto u = updater();
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(u->start(with_fake()));
    return u;
  }

  FakeUpdater fake_;
  ManualTimers timers_;
  DeviceWorkGate gate_;
  // Declared after gate_ and so destroyed before it, together with a permit it may still hold.
  UpdateReservation reservation_;
  std::vector<std::string> lines_;
};

TEST_F(Updates, TheKeyFileBesideTheProgramIsTrimmedAndABlankOneIsMissing) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> key;
  };
  // Blanks go only at the two ends: the last case keeps its inner line break. A file that is empty
  // after trimming counts the same as no file.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"  ed25519:AbC+/= \n", "ed25519:AbC+/="},
      {"line one\nline two", "line one\nline two"},
  };
  for (const Case& c : cases) {
    const fs::path key = dir_ / std::string(kPublicKeyFile);
    // Clears what the previous case wrote, so that a case without a file really has none.
    fs::remove(key);
    if (c.file) node_test::write_text(key, *c.file);
    const Installation found = Installation::beside(dir_ / "ostrel-node");
    EXPECT_EQ(found.public_key, c.key) << (c.file ? *c.file : "(no file)");
    // The folder is never created here: its path follows from the program's path alone, whether or
    // not it exists.
    EXPECT_EQ(found.frameworks_dir, dir_ / "frameworks");
  }
  const Installation unknown = Installation::beside(std::nullopt);
  EXPECT_FALSE(unknown.public_key);
  EXPECT_FALSE(unknown.frameworks_dir);
}

TEST_F(Updates, AMissingKeyOrFrameworksFolderIsSilentAndLoadsNothing) {
  // No key, no folder, and neither.
  const std::vector<Installation> cases{
      with_fake(std::nullopt),
      Installation{.public_key = "test-public-key", .frameworks_dir = std::nullopt},
      Installation{},
  };
  for (const Installation& installation : cases) {
    auto u = updater();
    EXPECT_FALSE(u->start(installation));
    EXPECT_FALSE(u->started());
  }
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(fake_.count("started"), 0);
}

TEST_F(Updates, AMissingOrBrokenLibraryIsOneLogLine) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // The second case puts a file of the expected name in place, so loading fails on its content and
  // not on a missing file.
  const std::vector<Case> cases{
      {"no library", [](const fs::path&) {}},
      {"not a library", [](const fs::path& dir) { node_test::write_text(dir / std::string(kFrameworkFile), "junk"); }},
  };
  for (const Case& c : cases) {
    lines_.clear();
    const fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    c.make(dir);
    auto u = updater();
    EXPECT_FALSE(u->start(Installation{.public_key = "k", .frameworks_dir = dir})) << c.name;
    ASSERT_EQ(lines_.size(), 1u) << c.name;
    // The rest of the line is the loader's own text, so only the prefix is compared, and the
    // length shows that a reason follows it.
    EXPECT_TRUE(lines_[0].starts_with("could not load the update framework: ")) << lines_[0];
    EXPECT_GT(lines_[0].size(), std::string("could not load the update framework: ").size()) << "with the reason";
    EXPECT_FALSE(u->started());
  }
}

TEST_F(Updates, TheFrameworkStartsWithTheKeyOnceOrIsOneLogLineWhenItRefuses) {
  auto u = updater();
  ASSERT_TRUE(u->start(with_fake("ed25519:key")));
  EXPECT_EQ(std::string(fake_.key_of()), "ed25519:key");
  // The second start reports success without reaching the framework, so the key of the first one
  // stays.
  EXPECT_TRUE(u->start(with_fake("another")));
  EXPECT_EQ(std::string(fake_.key_of()), "ed25519:key") << "a started updater is not started again";
  EXPECT_TRUE(lines_.empty());

  fake_.reset();
  // The text given here is expected unchanged at the end of the log line.
  fake_.refuse_start("the feed address is not configured");
  auto refused = updater();
  EXPECT_FALSE(refused->start(with_fake()));
  EXPECT_EQ(lines_, (std::vector<std::string>{"could not start the update framework: the feed address is not configured"}));
  EXPECT_FALSE(refused->started());
  refused->check_for_updates();
  EXPECT_EQ(fake_.count("can-check queries"), 0) << "nothing is asked of an updater that did not start";
}

TEST_F(Updates, ACheckBeginsOnlyWhenTheFrameworkCanBeginOne) {
  // Never started, so the request ends before the framework is asked anything.
  auto idle = updater();
  idle->check_for_updates();
  EXPECT_EQ(fake_.count("can-check queries"), 0);

  auto u = started();
  fake_.set_can_check(0);  // a check is already running
  u->check_for_updates();
  // The framework was asked and said no: the query count goes up while the count of checks stays
  // at 0.
  EXPECT_EQ(fake_.count("can-check queries"), 1);
  EXPECT_EQ(fake_.count("checks"), 0);
  fake_.set_can_check(1);
  u->check_for_updates();
  EXPECT_EQ(fake_.count("can-check queries"), 2);
  EXPECT_EQ(fake_.count("checks"), 1);
}

TEST_F(Updates, AnIdlePostponeReturnsAtOnceAndTheGateShowsTheUpdater) {
  struct Case {
    std::string name;
    std::function<void(const DeviceWorkGate&)> before;
    WorkGateState during;
  };
  // A drain keeps new jobs out but does not stop the updater from taking the permit; it shows only
  // in `accepting`.
  const std::vector<Case> cases{
      {"idle", [](const DeviceWorkGate&) {}, kUpdating},
      {"draining without a job", [](const DeviceWorkGate& g) { g.begin_drain(); },
       WorkGateState{.source = "node-update", .job_id = "updating", .busy = true, .accepting = false}},
  };
  for (const Case& c : cases) {
    fake_.reset();
    // Each case has its own gate and reservation, so the permit taken in the first is not still
    // held in the second. They are declared before the updater, whose callbacks refer to them.
    DeviceWorkGate gate;
    UpdateReservation reservation;
    reservation.keep_gate(gate);
    c.before(gate);
    Updater u([](const std::string&) {}, timers_.factory(), [&] { return reservation.reserve(); },
              [&] { reservation.release(); });
    ASSERT_TRUE(u.start(with_fake()));
    // timers_ is shared by the cases, so the number is compared with the one before the call
    // instead of with 0.
    const std::size_t timers = timers_.made();
    EXPECT_EQ(fake_.fire_postpone_relaunch(), 0) << c.name << ": not postponed";
    EXPECT_EQ(fake_.count("relaunches"), 1) << c.name;
    EXPECT_EQ(timers_.made(), timers) << c.name << ": no timer";
    EXPECT_EQ(gate.current(), c.during) << c.name;
    EXPECT_FALSE(gate.try_acquire("relay", "job-2")) << c.name << ": the updater holds the permit";
    EXPECT_EQ(fake_.count("blocks out"), 0) << c.name;
  }
}

TEST_F(Updates, ABusyPostponeRetriesEverySecondAndRelaunchesOnceAfterTheJob) {
  auto u = started();
  // The permit object stands for the running job: the gate stays busy until it is reset.
  std::optional<work_gate::WorkPermit> job = gate_.try_acquire("relay", "job-1");
  ASSERT_TRUE(job);

  EXPECT_EQ(fake_.fire_postpone_relaunch(), 1) << "postponed";
  ASSERT_EQ(timers_.running(), 1u);
  EXPECT_EQ(timers_.interval(0), 1000ms);
  // Three retries that each find the job still running: nothing is relaunched and the job keeps
  // its permit.
  for (int i = 0; i < 3; ++i) timers_.tick();
  EXPECT_EQ(fake_.count("relaunches"), 0);
  EXPECT_EQ(gate_.current(), kJob);

  // The job ends, but a waiting relay request takes the permit first: the timer keeps waiting.
  job.reset();
  job = gate_.try_acquire("relay", "job-1");
  timers_.tick();
  EXPECT_EQ(fake_.count("relaunches"), 0);
  EXPECT_EQ(timers_.running(), 1u);

  job.reset();
  EXPECT_EQ(gate_.current(), kIdle);
  // The first tick that finds the gate idle takes the permit, relaunches and stops the timer, in
  // one go.
  timers_.tick();
  EXPECT_EQ(fake_.count("relaunches"), 1);
  EXPECT_EQ(timers_.running(), 0u) << "the timer stops at the relaunch";
  EXPECT_EQ(gate_.current(), kUpdating);
  timers_.tick();
  EXPECT_EQ(fake_.count("relaunches"), 1) << "exactly once";
  EXPECT_EQ(fake_.count("blocks out"), 0);
  // One timer served the whole wait; a failed retry does not make another.
  EXPECT_EQ(timers_.made(), 1u);
}

TEST_F(Updates, ACycleEndStopsTheTimerAndReleasesToIdleOrDraining) {
  struct Case {
    std::string name;
    bool drain;
    WorkGateState after;
  };
  const std::vector<Case> cases{{"accepting", false, kIdle}, {"draining", true, kDraining}};
  for (const Case& c : cases) {
    fake_.reset();
    DeviceWorkGate gate;
    UpdateReservation reservation;
    reservation.keep_gate(gate);
    // Its own timers, so running() counts only those of this case.
    ManualTimers timers;
    Updater u([](const std::string&) {}, timers.factory(), [&] { return reservation.reserve(); },
              [&] { reservation.release(); });
    ASSERT_TRUE(u.start(with_fake()));

    // Holding the gate after an idle postpone.
    ASSERT_EQ(fake_.fire_postpone_relaunch(), 0);
    // The drain begins while the updater holds the permit, so it becomes visible as kDraining only
    // after the cycle's end has released it.
    if (c.drain) gate.begin_drain();
    fake_.fire_cycle_finished("the user skipped this version");
    EXPECT_EQ(gate.current(), c.after) << c.name;
    // The permit returned here is a temporary and is freed at the end of the statement, so the job
    // below can still take it.
    EXPECT_TRUE(gate.try_reserve_update()) << c.name << ": the permit is free";

    // Waiting for a job: the timer stops, nothing relaunches and no permit stays held.
    gate.resume();
    std::optional<work_gate::WorkPermit> job = gate.try_acquire("relay", "job-1");
    ASSERT_TRUE(job);
    ASSERT_EQ(fake_.fire_postpone_relaunch(), 1);
    ASSERT_EQ(timers.running(), 1u);
    fake_.fire_cycle_finished(nullptr);
    EXPECT_EQ(timers.running(), 0u) << c.name;
    EXPECT_EQ(fake_.count("blocks out"), 0) << c.name << ": the waiting relaunch is given back";
    if (c.drain) gate.begin_drain();
    job.reset();
    // The job is gone, so a timer that was still running would relaunch now. The count stays at 1,
    // from the idle postpone above.
    timers.tick();
    EXPECT_EQ(fake_.count("relaunches"), 1) << c.name << ": only the first, idle one";
    EXPECT_EQ(gate.current(), c.after) << c.name;
    EXPECT_TRUE(gate.try_reserve_update()) << c.name;
  }
}

TEST_F(Updates, ARepeatedReserveTakesNoSecondPermitAndAReleaseWithNothingHeldDoesNothing) {
  UpdateReservation without_gate;
  // With no gate kept there is nothing to reserve, and the answer is no.
  EXPECT_FALSE(without_gate.reserve());

  EXPECT_TRUE(reservation_.reserve());
  // Already holding the permit counts as success. Only one permit is out, so the single release
  // further down makes the gate idle.
  EXPECT_TRUE(reservation_.reserve());
  EXPECT_EQ(gate_.current(), kUpdating);
  // Drain and resume do not take the permit away.
  gate_.begin_drain();
  gate_.resume();
  EXPECT_EQ(gate_.current(), kUpdating);
  reservation_.release();
  EXPECT_EQ(gate_.current(), kIdle);
  std::optional<work_gate::WorkPermit> job = gate_.try_acquire("relay", "job-1");
  EXPECT_TRUE(job) << "one release freed the only permit";
  reservation_.release();
  // The release must act on the reservation's own permit and not on whatever the gate holds, or it
  // would end the job here.
  EXPECT_EQ(gate_.current(), kJob) << "nothing held: no effect";
  EXPECT_FALSE(reservation_.reserve()) << "a job holds the gate";
  job.reset();

  DeviceWorkGate other;
  reservation_.keep_gate(other);  // the first gate stays
  EXPECT_TRUE(reservation_.reserve());
  EXPECT_EQ(gate_.current(), kUpdating);
  // The second gate was ignored, so the reservation never touches it.
  EXPECT_EQ(other.current(), kIdle);
  reservation_.release();
}

TEST_F(Updates, InstallOnQuitWaitsForARunningJob) {
  auto u = started();
  // Idle: installed at once.
  EXPECT_EQ(fake_.fire_install_on_quit(), 1);
  EXPECT_EQ(fake_.count("installs"), 1);
  EXPECT_EQ(gate_.current(), kUpdating);
  // The end of the cycle gives the permit back; without it the job below could not start.
  fake_.fire_cycle_finished(nullptr);
  EXPECT_EQ(gate_.current(), kIdle);

  std::optional<work_gate::WorkPermit> job = gate_.try_acquire("relay", "job-1");
  ASSERT_TRUE(job);
  // The answer is 1 whether idle or busy. What differs is when the installation runs: at once, or
  // from the timer after the job.
  EXPECT_EQ(fake_.fire_install_on_quit(), 1) << "the delegate takes charge";
  EXPECT_EQ(fake_.count("installs"), 1);
  ASSERT_EQ(timers_.running(), 1u);
  EXPECT_EQ(timers_.interval(0), 1000ms);
  timers_.tick();
  timers_.tick();
  EXPECT_EQ(fake_.count("installs"), 1) << "not while the job runs";
  job.reset();
  timers_.tick();
  // The second installation: one ran while idle, and this one on the first tick after the job
  // ended.
  EXPECT_EQ(fake_.count("installs"), 2);
  EXPECT_EQ(gate_.current(), kUpdating);
  EXPECT_EQ(timers_.running(), 0u);
  // The relaunch that follows the installation finds the permit held and goes ahead at once.
  EXPECT_EQ(fake_.fire_postpone_relaunch(), 0);
  EXPECT_EQ(fake_.count("blocks out"), 0);
}

// The slot belongs to the whole process and holds on to its first gate, so this test needs to be
// the first in its process to fill it.
TEST(UpdatesProcess, TheExportedFunctionsUseTheFirstGateKept) {
  // The process's own slot: empty until a gate is kept.
  EXPECT_FALSE(node_updates_reserve_idle_node());
  // With nothing reserved this has no effect, and the first gate can still be kept afterwards.
  node_updates_release_node();
  DeviceWorkGate first;
  DeviceWorkGate second;
  process_reservation().keep_gate(first);
  process_reservation().keep_gate(second);
  EXPECT_TRUE(node_updates_reserve_idle_node());
  EXPECT_TRUE(node_updates_reserve_idle_node());
  EXPECT_EQ(first.current(), kUpdating);
  EXPECT_EQ(second.current(), kIdle);
  node_updates_release_node();
  EXPECT_EQ(first.current(), kIdle);
  // One release was enough after two reservations, so a job gets in again.
  EXPECT_TRUE(first.try_acquire("relay", "job-1"));
}

}  // namespace
}  // namespace node_lib::updates
