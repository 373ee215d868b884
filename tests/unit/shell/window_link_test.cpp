// The window link from the node's side, against a fake window process (tests/fakes/programs/
// fake_window.cpp) on the test's GLib main context: what the child inherits, a message outside the
// table refused with a log line and nothing run, the start of a window that shows it (awaited on the
// main context, a stuck one killed at its limit), a window process that dies (one warning) or ends
// after its hide (none), answers that reach the one that asked on the main thread, and the node's end.
#include "shell/window_link.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace node_lib::window_link {
namespace {

namespace fs = std::filesystem;
namespace messages = window_messages;
using namespace std::chrono_literals;

// Runs the main context until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The state letter of process `pid` ('T' stopped), or 0 when there is none.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the state follows the last ')'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class WindowLinkTest : public node_test::TempDirTest {
 protected:
  // A window program that runs the fake window in `mode` with `argument`.
  fs::path window_program(const std::string& mode, const std::string& argument) {
    const fs::path script = dir_ / ("window-" + std::to_string(++programs_));
    std::ofstream(script) << "#!/bin/sh\nexec '" << node_test::fake_program("fake_window").string() << "' " << mode
                          << " '" << argument << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::unique_ptr<WindowLink> link(const fs::path& program, std::chrono::milliseconds end_delay = 60s,
                                   std::chrono::milliseconds start_limit = kStartLimit,
                                   const std::function<void(Options&)>& adjust = {}) {
    Handlers handlers{
        .invoke = [this](std::string command, nlohmann::json, PageReply reply) {
          invoked_.push_back(command);
          replies_.push_back(std::move(reply));
        },
        .listen = [this](const std::string& event, PageReply) { invoked_.push_back("listen " + event); },
        .autostart = [this](messages::AutostartAction, PageReply) { invoked_.push_back("autostart"); },
        .close_requested = [this] { invoked_.push_back("close requested"); },
        .quit = [this] { invoked_.push_back("quit"); },
        .check_for_updates = [this] { invoked_.push_back("check for updates"); },
        .warn = [this](const std::string& warning) { warnings_.push_back(warning); },
        .log = [this](const std::string& line) { logs_.push_back(line); },
    };
    Options options{.program = program, .end_delay = end_delay, .start_limit = start_limit};
    if (adjust) adjust(options);
    return std::make_unique<WindowLink>(std::move(options), std::move(handlers));
  }

  // Starts a window process for a launch that shows the window: how its start went, once it has
  // (the main context runs meanwhile).
  std::optional<WindowLink::Start> start(WindowLink& window, std::chrono::milliseconds limit = kStartLimit) {
    auto outcome = std::make_shared<std::optional<WindowLink::Start>>();
    window.start([outcome](WindowLink::Start start) { *outcome = start; }, limit);
    spin_until([&] { return outcome->has_value(); }, limit + 10s);
    return *outcome;
  }

  // A window program whose n-th start runs the fake window in `modes[n - 1]` (the last one for every
  // later start) with `record`, and adds a line to `starts` first.
  fs::path planned_program(const std::vector<std::string>& modes, const fs::path& record, const fs::path& starts) {
    const fs::path script = dir_ / ("planned-" + std::to_string(++programs_));
    const std::string fake = node_test::fake_program("fake_window").string();
    std::ofstream out(script);
    out << "#!/bin/sh\necho start >> '" << starts.string() << "'\ncase $(($(wc -l < '" << starts.string()
        << "'))) in\n";
    for (std::size_t n = 1; n < modes.size(); ++n) {
      out << n << ") exec '" << fake << "' " << modes[n - 1] << " '" << record.string() << "' ;;\n";
    }
    out << "*) exec '" << fake << "' " << modes.back() << " '" << record.string() << "' ;;\nesac\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The bytes of these messages, each in its frame.
  fs::path frames(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const std::string& text : texts) bytes += *messages::frame(text);
    const fs::path file = dir_ / ("frames-" + std::to_string(++programs_));
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  int programs_ = 0;
  std::vector<std::string> invoked_;
  std::vector<PageReply> replies_;
  std::vector<std::string> warnings_;
  std::vector<std::string> logs_;
};

TEST_F(WindowLinkTest, TheWindowProcessInheritsItsEndOfTheLinkAndNoOtherDescriptor) {
  // Descriptors of the node without close-on-exec would leak into a child: the start closes them.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const fs::path list = dir_ / "fds";
  std::unique_ptr<WindowLink> window = link(window_program("fds", list.string()));
  ASSERT_EQ(start(*window), WindowLink::Start::ready) << ::testing::PrintToString(warnings_);
  ::close(leaked);
  EXPECT_EQ(lines_of(list), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(warnings_.empty()) << ::testing::PrintToString(warnings_);
}

TEST_F(WindowLinkTest, AMessageOutsideTheTableIsRefusedWithALogLineAndRunsNothing) {
  const fs::path sent = frames({
      R"({"type":"rm_rf","path":"/"})",
      R"({"type":"invoke","id":1,"args":{"config":{}}})",
      R"({"type":"exit"})",
      R"(save_node_config)",
      R"({"type":"quit"})",
  });
  std::unique_ptr<WindowLink> window = link(window_program("send", sent.string()));
  window->show();
  // The last one is in the table: the link goes on past the refused ones, and only that one runs.
  ASSERT_TRUE(spin_until([&] { return !invoked_.empty(); })) << ::testing::PrintToString(logs_);
  EXPECT_EQ(invoked_, std::vector<std::string>{"quit"});
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       R"(refused a message from the window process: unknown message type "rm_rf")",
                       "refused a message from the window process: message `invoke`: missing field `command`",
                       R"(refused a message from the window process: unknown message type "exit")",
                       "refused a message from the window process: not JSON: expected value at line 1 column 1",
                   }));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(WindowLinkTest, AFrameOverTheLimitEndsTheLinkAndTheWindowProcess) {
  const fs::path sent = dir_ / "oversized";
  std::ofstream(sent, std::ios::binary) << std::string("\x7f\xff\xff\xff{", 5);
  std::unique_ptr<WindowLink> window = link(window_program("send", sent.string()));
  window->show();
  ASSERT_TRUE(spin_until([&] { return !warnings_.empty(); }));
  EXPECT_EQ(logs_, std::vector<std::string>{
                       "the link to the window process ended: a frame larger than 67108864 bytes"});
  EXPECT_EQ(warnings_, std::vector<std::string>{"the window process ended: signal: 9 (SIGKILL)"});
  EXPECT_TRUE(window->processes().empty());
  EXPECT_TRUE(invoked_.empty());
}

TEST_F(WindowLinkTest, AStartThatShowsTheWindowWaitsForItAndTellsADisplayThatCannotBeOpened) {
  std::unique_ptr<WindowLink> no_display = link(window_program("exit", std::to_string(messages::kNoDisplayExit)));
  EXPECT_EQ(start(*no_display), WindowLink::Start::no_display);
  EXPECT_TRUE(warnings_.empty()) << "the program ends with its own message then";
  EXPECT_TRUE(no_display->processes().empty()) << "reaped";

  std::unique_ptr<WindowLink> failing = link(window_program("exit", "1"));
  EXPECT_EQ(start(*failing), WindowLink::Start::failed);
  EXPECT_EQ(warnings_, std::vector<std::string>{"the window process ended: exit status: 1"});
  EXPECT_TRUE(failing->processes().empty());

  warnings_.clear();
  std::unique_ptr<WindowLink> missing = link(dir_ / "no-such-program");
  EXPECT_EQ(start(*missing), WindowLink::Start::failed);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(warnings_[0].starts_with("the window process ended: exit status: 127") ||
              warnings_[0].starts_with("the window process could not be started: "))
      << warnings_[0];
}

TEST_F(WindowLinkTest, AWindowProcessStoppedInItsStartHoldsNothingAndIsKilledAtItsLimitWithOneWarning) {
  const fs::path record = dir_ / "record";
  std::unique_ptr<WindowLink> window = link(window_program("stop", record.string()));
  std::optional<WindowLink::Start> outcome;
  const auto began = std::chrono::steady_clock::now();
  window->start([&outcome](WindowLink::Start start) { outcome = start; }, 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the start waited for the window process";
  ASSERT_EQ(window->processes().size(), 1u);
  const pid_t stopped = window->processes().front();
  // The main context goes on meanwhile, the process stopped before its first word.
  ASSERT_TRUE(spin_until([&] { return state_of(stopped) == 'T'; }, 2s));
  bool ticked = false;
  g_timeout_add(100, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 1s));
  EXPECT_FALSE(outcome);
  window->show();  // what the launch does once the node has begun: the show waits in the link
  ASSERT_TRUE(spin_until([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, WindowLink::Start::failed);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(warnings_, std::vector<std::string>{"the window process did not start: nothing came over the link within 3000 ms"});
  EXPECT_TRUE(window->processes().empty());
  EXPECT_FALSE(alive(stopped)) << "killed and reaped";
  EXPECT_FALSE(fs::exists(record));

  // Ending while one is stopped in its start: killed at once, no warning, and the start is not told.
  warnings_.clear();
  outcome.reset();
  window->start([&outcome](WindowLink::Start start) { outcome = start; });
  ASSERT_EQ(window->processes().size(), 1u);
  const pid_t second = window->processes().front();
  ASSERT_TRUE(spin_until([&] { return state_of(second) == 'T'; }));
  const auto ending = std::chrono::steady_clock::now();
  window->close();
  window->reap(kEndLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 2s) << "the end waited for a process that cannot answer";
  EXPECT_TRUE(window->processes().empty());
  EXPECT_FALSE(alive(second));
  ASSERT_TRUE(spin_until([] { return true; }));
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(warnings_.empty()) << ::testing::PrintToString(warnings_);
}

TEST_F(WindowLinkTest, AShowThatStartsAWindowProcessKillsItAtItsStartLimitWhenItNeverGetsReady) {
  const fs::path record = dir_ / "record";
  std::unique_ptr<WindowLink> window = link(window_program("stop", record.string()), 60s, 2s);
  const auto began = std::chrono::steady_clock::now();
  window->show();  // a later show, after the first window process has ended
  ASSERT_EQ(window->processes().size(), 1u);
  const pid_t stopped = window->processes().front();
  ASSERT_TRUE(spin_until([&] { return state_of(stopped) == 'T'; }, 2s));
  ASSERT_TRUE(spin_until([&] { return window->processes().empty(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(warnings_, std::vector<std::string>{"the window process did not start: nothing came over the link within 2000 ms"});
  EXPECT_FALSE(alive(stopped)) << "killed and reaped";

  // One that gets ready in time is kept past the limit.
  warnings_.clear();
  std::unique_ptr<WindowLink> ready = link(window_program("record", record.string()), 60s, 1s);
  ready->show();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 1; }));
  bool ticked = false;
  g_timeout_add(1500, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 5s));
  EXPECT_EQ(ready->processes().size(), 1u);
  EXPECT_TRUE(warnings_.empty()) << ::testing::PrintToString(warnings_);
}

TEST_F(WindowLinkTest, AWindowProcessThatDiesIsOneWarningAndTheNextShowStartsANewOne) {
  const fs::path record = dir_ / "record";
  std::unique_ptr<WindowLink> window = link(window_program("record", record.string()));
  window->show();
  ASSERT_TRUE(spin_until([&] { return window->processes().size() == 1 && lines_of(record).size() == 1; }));
  const pid_t first = window->processes().front();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return window->processes().empty(); }));
  EXPECT_EQ(warnings_, std::vector<std::string>{"the window process ended: signal: 9 (SIGKILL)"});
  EXPECT_FALSE(alive(first)) << "reaped";
  // Nothing goes to a window process that is gone, and nothing is started for it.
  window->send_event("node:status", R"({"connected":true})");
  window->hide();
  window->focus();
  EXPECT_TRUE(window->processes().empty());

  window->set_activation_token("second-launch");
  window->show();
  window->focus();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 3; }));
  EXPECT_EQ(lines_of(record), (std::vector<std::string>{R"({"type":"show"})", R"({"type":"show","token":"second-launch"})",
                                                       R"({"type":"focus"})"}));
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(WindowLinkTest, AHiddenWindowsProcessEndsAfterTheDelayUnlessShownAgain) {
  const fs::path record = dir_ / "record";
  std::unique_ptr<WindowLink> window = link(window_program("record", record.string()), 300ms);
  window->show();
  window->hide();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 2; }));
  // Shown again before the delay is up: it stays.
  window->show();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 3; }));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(spin_until([] { return true; }));
  EXPECT_EQ(window->processes().size(), 1u);
  // Hidden for longer: told to end, and gone without a warning.
  window->hide();
  ASSERT_TRUE(spin_until([&] { return window->processes().empty(); }));
  EXPECT_EQ(lines_of(record).back(), R"({"type":"exit"})");
  EXPECT_TRUE(warnings_.empty()) << ::testing::PrintToString(warnings_);
  // The next show starts a new one, which gets the update item first once updates run.
  window->show_update_item();
  window->show();
  ASSERT_TRUE(spin_until([&] { return window->processes().size() == 1 && lines_of(record).size() == 7; }));
  const std::vector<std::string> lines = lines_of(record);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
            (std::vector<std::string>{R"({"type":"update_item"})", R"({"type":"show"})"}));
}

TEST_F(WindowLinkTest, AnAnswerFromAnyThreadReachesTheWindowProcessThatAskedAndNoOther) {
  const fs::path sent = frames({R"({"type":"ready"})", R"({"type":"invoke","id":41,"command":"node_running","args":{}})",
                                R"({"type":"invoke","id":42,"command":"auth_status","args":{}})"});
  const fs::path record = sent.string() + ".messages";
  std::unique_ptr<WindowLink> window = link(window_program("send", sent.string()));
  window->show();
  ASSERT_TRUE(spin_until([&] { return replies_.size() == 2; }));
  EXPECT_EQ(invoked_, (std::vector<std::string>{"node_running", "auth_status"}));
  // Answered on another thread while the main thread is not in the main context: nothing is sent
  // until the main context runs, then it goes from there (the hide, sent from this thread meanwhile,
  // reaches the window process first). A second answer is dropped.
  std::thread([reply = replies_[0]] { reply.resolve_json("true"); }).join();
  std::thread([reply = replies_[0]] { reply.reject("a second answer"); }).join();
  window->hide();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (lines_of(record).size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lines_of(record), (std::vector<std::string>{R"({"type":"show"})", R"({"type":"hide"})"}))
      << "the answer was sent on the thread that gave it";
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 3; }));
  EXPECT_EQ(lines_of(record), (std::vector<std::string>{R"({"type":"show"})", R"({"type":"hide"})",
                                                       R"({"type":"reply","id":41,"answer":"{\"ok\":true,\"value\":true}"})"}));

  // The one that asked is gone; the next one asks with the same ids, and gets only its own answers.
  ASSERT_EQ(::kill(window->processes().front(), SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return window->processes().empty(); }));
  fs::remove(record);
  window->show();
  ASSERT_TRUE(spin_until([&] { return replies_.size() == 4 && lines_of(record).size() == 1; }));
  std::thread([late = replies_[1]] { late.resolve_json(R"({"signed_in":true})"); }).join();
  std::thread([own = replies_[3]] { own.resolve_json(R"({"signed_in":false})"); }).join();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 2; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(spin_until([] { return true; }));
  EXPECT_EQ(lines_of(record),
            (std::vector<std::string>{R"({"type":"show"})",
                                      R"({"type":"reply","id":42,"answer":"{\"ok\":true,\"value\":{\"signed_in\":false}}"})"}));
  EXPECT_TRUE(logs_.empty()) << ::testing::PrintToString(logs_);
}

TEST_F(WindowLinkTest, TheNodesEndEndsEveryWindowProcessWithoutAWarning) {
  const fs::path record = dir_ / "record";
  std::unique_ptr<WindowLink> window = link(window_program("record", record.string()));
  window->show();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 1; }));
  const pid_t pid = window->processes().front();
  window->close();
  window->show();  // none is started after the end
  window->reap(5s);
  EXPECT_TRUE(window->processes().empty());
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(lines_of(record).back(), R"({"type":"exit"})");
  EXPECT_TRUE(warnings_.empty()) << ::testing::PrintToString(warnings_);
}

// Short back-offs, so that the tests see several new starts.
void quick_restarts(Options& options) {
  options.restart_delay = 100ms;
  options.restart_window = 60s;
}

TEST_F(WindowLinkTest, AShownWindowsProcessThatDiesIsStartedAgainAndItsWindowShown) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"a fatal error of its web engine", SIGTRAP}}) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    const fs::path record = dir_ / (std::string("record-") + std::to_string(c.signal));
    std::unique_ptr<WindowLink> window = link(window_program("record", record.string()), 60s, kStartLimit, quick_restarts);
    window->show();
    ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 1; }));
    const pid_t first = window->processes().front();
    ASSERT_EQ(::kill(first, c.signal), 0);
    // A new one, told to show its window, with nothing else asked for.
    ASSERT_TRUE(spin_until([&] {
      return lines_of(record).size() == 2 && window->processes().size() == 1 && window->processes().front() != first;
    })) << ::testing::PrintToString(warnings_);
    EXPECT_EQ(lines_of(record), (std::vector<std::string>{R"({"type":"show"})", R"({"type":"show"})"}));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].starts_with("the window process ended: signal: " + std::to_string(c.signal))) << warnings_[0];
    EXPECT_FALSE(alive(first));
  }
}

TEST_F(WindowLinkTest, AHiddenOrNeverShownWindowsProcessThatDiesIsNotStartedAgain) {
  const fs::path record = dir_ / "record";
  // Hidden by a close (the window process tells it has hidden the window too).
  std::unique_ptr<WindowLink> hidden = link(window_program("record", record.string()), 60s, kStartLimit, quick_restarts);
  hidden->show();
  hidden->hide();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 2; }));
  ASSERT_EQ(::kill(hidden->processes().front(), SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return hidden->processes().empty(); }));
  // Started for a launch that has not shown it yet: what that launch does next is its own affair.
  const fs::path started = dir_ / "started";
  std::unique_ptr<WindowLink> unshown = link(window_program("record", started.string()), 60s, kStartLimit, quick_restarts);
  std::optional<WindowLink::Start> outcome;
  unshown->start([&outcome](WindowLink::Start start) { outcome = start; });
  ASSERT_TRUE(spin_until([&] { return outcome.has_value(); }));
  ASSERT_EQ(::kill(unshown->processes().front(), SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return unshown->processes().empty(); }));
  // Ended after its hide for longer than the end delay: no warning and nothing new either.
  const fs::path ended = dir_ / "ended";
  std::unique_ptr<WindowLink> delayed = link(window_program("record", ended.string()), 100ms, kStartLimit, quick_restarts);
  delayed->show();
  delayed->hide();
  ASSERT_TRUE(spin_until([&] { return delayed->processes().empty(); }));
  bool ticked = false;
  g_timeout_add(1000, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 5s));
  EXPECT_TRUE(hidden->processes().empty());
  EXPECT_TRUE(unshown->processes().empty());
  EXPECT_TRUE(delayed->processes().empty());
  EXPECT_EQ(lines_of(record).size(), 2u);
  EXPECT_EQ(warnings_, (std::vector<std::string>{"the window process ended: signal: 9 (SIGKILL)",
                                                 "the window process ended: signal: 9 (SIGKILL)"}));
}

TEST_F(WindowLinkTest, AfterItsThirdEndWithinTheWindowTheProcessIsNotStartedAgainAndThatIsSaidOnce) {
  const fs::path record = dir_ / "record";
  std::unique_ptr<WindowLink> window = link(window_program("record", record.string()), 60s, kStartLimit, quick_restarts);
  window->show();
  std::vector<std::chrono::steady_clock::time_point> ends;
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE(end);
    ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == static_cast<std::size_t>(end); }));
    // Started again after a back-off that doubles with each end: 100 ms, then 200 ms.
    if (end > 1) EXPECT_GE(std::chrono::steady_clock::now() - ends.back(), 100ms * (1 << (end - 2)));
    ASSERT_EQ(window->processes().size(), 1u);
    // Taken before the kill, so before the back-off begins: seeing the end comes later than it.
    ends.push_back(std::chrono::steady_clock::now());
    ASSERT_EQ(::kill(window->processes().front(), SIGKILL), 0);
    ASSERT_TRUE(spin_until([&] { return window->processes().empty(); }));
  }
  bool ticked = false;
  g_timeout_add(1000, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 5s));
  EXPECT_TRUE(window->processes().empty()) << "started again after the third end";
  const std::string ended = "the window process ended: signal: 9 (SIGKILL)";
  const std::string limit = "the window process ended 3 times within 60000 ms: it is not started again until the next show";
  EXPECT_EQ(warnings_, (std::vector<std::string>{ended, ended, ended, limit}));

  // The next show starts one; its end within the minute is one warning more, and nothing else.
  window->show();
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 4 && window->processes().size() == 1; }));
  ASSERT_EQ(::kill(window->processes().front(), SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return window->processes().empty(); }));
  ticked = false;
  g_timeout_add(1000, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 5s));
  EXPECT_TRUE(window->processes().empty());
  EXPECT_EQ(warnings_, (std::vector<std::string>{ended, ended, ended, limit, ended}));
}

TEST_F(WindowLinkTest, AShowWaitingForAWindowProcessKilledAtItsStartLimitStartsANewOne) {
  // The first one stops in its start; the next one gets ready.
  const fs::path record = dir_ / "record";
  const fs::path marker = dir_ / "stopped-once";
  const fs::path script = dir_ / "stop-once";
  const std::string fake = node_test::fake_program("fake_window").string();
  std::ofstream(script) << "#!/bin/sh\nif [ -e '" << marker.string() << "' ]; then exec '" << fake << "' record '"
                        << record.string() << "'; fi\n: > '" << marker.string() << "'\nexec '" << fake << "' stop '"
                        << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::unique_ptr<WindowLink> window = link(script, 60s, 3s, quick_restarts);
  window->show();
  ASSERT_EQ(window->processes().size(), 1u);
  const pid_t stopped = window->processes().front();
  ASSERT_TRUE(spin_until([&] { return state_of(stopped) == 'T'; }, 5s));
  // Killed at the limit, and a new one shows the window.
  ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == 1; }, 15s)) << ::testing::PrintToString(warnings_);
  EXPECT_EQ(lines_of(record), std::vector<std::string>{R"({"type":"show"})"});
  EXPECT_FALSE(alive(stopped));
  ASSERT_EQ(window->processes().size(), 1u);
  EXPECT_NE(window->processes().front(), stopped);
  EXPECT_EQ(warnings_, std::vector<std::string>{"the window process did not start: nothing came over the link within 3000 ms"});
}

// Ends that come further apart than the restart window (a process killed at its start limit each
// time) are a run of their own: the third in a row without a "ready" is the last, and says so once.
TEST_F(WindowLinkTest, AWindowProcessThatNeverGetsReadyIsNotStartedAgainAfterItsThirdEndInARow) {
  const fs::path record = dir_ / "record";
  const fs::path starts = dir_ / "starts";
  std::unique_ptr<WindowLink> window = link(planned_program({"stop"}, record, starts), 60s, 1s, [](Options& o) {
    o.restart_delay = 100ms;
    o.restart_window = 500ms;  // shorter than the start limit: the ends never make 3 within it
  });
  window->show();
  ASSERT_TRUE(spin_until([&] { return lines_of(starts).size() == 3 && window->processes().empty(); }, 20s))
      << ::testing::PrintToString(warnings_);
  bool ticked = false;
  g_timeout_add(2000, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 5s));
  EXPECT_EQ(lines_of(starts).size(), 3u) << "started again after the third end before a ready";
  EXPECT_TRUE(window->processes().empty());
  const std::string killed = "the window process did not start: nothing came over the link within 1000 ms";
  const std::string limit = "the window process did not get ready 3 times in a row: it is not started again until the next show";
  EXPECT_EQ(warnings_, (std::vector<std::string>{killed, killed, killed, limit}));

  // The next show starts one; its end before a ready is its warning, and nothing more is started.
  window->show();
  ASSERT_TRUE(spin_until([&] { return lines_of(starts).size() == 4 && window->processes().empty(); }, 10s));
  ticked = false;
  g_timeout_add(2000, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 5s));
  EXPECT_EQ(lines_of(starts).size(), 4u);
  EXPECT_EQ(warnings_, (std::vector<std::string>{killed, killed, killed, limit, killed}));
  EXPECT_FALSE(fs::exists(record)) << "no window process got as far as its first message";
}

// A "ready" ends the run of ends before one, and only that: the ends after a "ready" go on counting
// towards 3 within the restart window.
TEST_F(WindowLinkTest, AReadyEndsARunOfEndsBeforeOneButNotTheCountOfEndsWithinTheWindow) {
  const fs::path record = dir_ / "record";
  const fs::path starts = dir_ / "starts";
  const std::vector<std::string> modes = {"stop", "stop", "record", "stop", "stop", "record", "record"};
  std::unique_ptr<WindowLink> window = link(planned_program(modes, record, starts), 60s, 2s, quick_restarts);
  window->show();
  std::size_t readies = 0;
  for (std::size_t start = 1; start <= modes.size(); ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(spin_until([&] { return lines_of(starts).size() == start && window->processes().size() == 1; }, 10s))
        << ::testing::PrintToString(warnings_);
    if (modes[start - 1] == "record") {
      // Ready (it records the show only after its "ready"), then it dies.
      ASSERT_TRUE(spin_until([&] { return lines_of(record).size() == readies + 1; }, 5s));
      ++readies;
      ASSERT_EQ(::kill(window->processes().front(), SIGKILL), 0);
    }
    ASSERT_TRUE(spin_until([&] { return window->processes().empty(); }, 10s));
  }
  bool ticked = false;
  g_timeout_add(2000, +[](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }, 5s));
  EXPECT_EQ(lines_of(starts).size(), modes.size()) << "started again after the third end within the window";
  EXPECT_TRUE(window->processes().empty());
  const std::string killed = "the window process did not start: nothing came over the link within 2000 ms";
  const std::string ended = "the window process ended: signal: 9 (SIGKILL)";
  const std::string limit = "the window process ended 3 times within 60000 ms: it is not started again until the next show";
  EXPECT_EQ(warnings_, (std::vector<std::string>{killed, killed, ended, killed, killed, ended, ended, limit}));
}

// A killed process that does not die (as one in uninterruptible sleep): the end waits a bounded
// while for it, then goes on and leaves it to the program's end.
TEST_F(WindowLinkTest, TheEndWaitsABoundedWhileForAKilledWindowProcessThatDoesNotDie) {
  const fs::path record = dir_ / "record";
  const auto never_ends = [](pid_t, int, std::chrono::steady_clock::time_point deadline) {
    // Bounded all the same, so that a wait without a limit fails the test instead of hanging it.
    std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + 8s));
    return std::optional<platform::ExitStatus>();
  };
  struct Case {
    const char* name;
    bool by_reap;
  };
  for (const Case& c : {Case{"the node's end", true}, Case{"the link dropped", false}}) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    std::unique_ptr<WindowLink> window = link(window_program("stop", record.string()), 60s, kStartLimit, [&](Options& o) {
      o.kill_wait = 500ms;
      o.reap_until = never_ends;
    });
    window->show();
    ASSERT_EQ(window->processes().size(), 1u);
    const pid_t pid = window->processes().front();
    ASSERT_TRUE(spin_until([&] { return state_of(pid) == 'T'; }, 5s));
    const auto ending = std::chrono::steady_clock::now();
    if (c.by_reap) {
      window->close();
      window->reap(200ms);
    } else {
      window.reset();
    }
    const auto waited = std::chrono::steady_clock::now() - ending;
    EXPECT_LT(waited, 3s) << "the end waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                          << " ms";
    EXPECT_EQ(logs_, std::vector<std::string>{"the window process " + std::to_string(pid) +
                                              " did not end within 500 ms of its kill"});
    // What the program's end does with it.
    EXPECT_TRUE(platform::reap_until(pid, -1, std::chrono::steady_clock::now() + 5s));
  }
}

TEST_F(WindowLinkTest, TheWindowProgramIsBesideTheNodeElseInTheInstallationsLibexec) {
  const fs::path build = dir_ / "build";
  const fs::path installed = dir_ / "prefix";
  fs::create_directories(build);
  fs::create_directories(installed / "bin");
  fs::create_directories(installed / "libexec");
  for (const fs::path& program : {build / "ostrel-node-window", installed / "libexec" / "ostrel-node-window"}) {
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  Result<fs::path> beside = find_window_program(build / "ostrel-node", "../libexec");
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(*beside, build / "ostrel-node-window");
  Result<fs::path> libexec = find_window_program(installed / "bin" / "ostrel-node", "../libexec");
  ASSERT_TRUE(libexec) << libexec.error().message();
  EXPECT_EQ(*libexec, installed / "libexec" / "ostrel-node-window");
  Result<fs::path> none = find_window_program(dir_ / "elsewhere" / "ostrel-node", "../libexec");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the window program ostrel-node-window is neither beside " +
                                        (dir_ / "elsewhere" / "ostrel-node").string() + " nor in " +
                                        (dir_ / "libexec").string());
}

}  // namespace
}  // namespace node_lib::window_link
