/*
 * Checks how installed runtimes are found, probed and ranked, and how the result is cached and
 * written as JSON. The first tests feed captured output or hand-built candidates to the parsing
 * and ranking functions, with no child process. The discovery tests install fake runtimes in a
 * temporary directory and run the whole path: locations give candidates, a version and a status
 * probe run for each that can be started, the model list is asked when the status document is no
 * use, and finish_resolution picks one.
 */
#include "runtime/runtime_binary.hpp"

#include "fakes/fake_ostrel.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace node_lib::runtime_binary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::Output;

// The least that counts as a status document: an object whose installedModels is an array. It
// yields the "status-json" feature and no others.
constexpr std::string_view kStatusDoc = R"({"installedModels":[]})";

// A machine of our own in a temporary directory: its install locations and environment.
class Machine {
 public:
  // Paths hang below the temporary root, so a runtime really installed on the test host does not
  // show up in the results.
  fs::path root() const { return dir_.path(); }
  fs::path app() const { return root() / "Applications/Ostrel.app/Contents/Helpers/ostrel"; }
  fs::path usr_local() const { return root() / "usr/local/bin/ostrel"; }
  fs::path homebrew() const { return root() / "opt/homebrew/bin/ostrel"; }
  fs::path usr_bin() const { return root() / "usr/bin/ostrel"; }
  fs::path home() const { return root() / "home"; }

  // Stands in for the process environment; a variable not set here is unset for the search.
  std::map<std::string, std::string> env;

  // Takes a snapshot of env, so variables must be set before the call. The app bundle and binary
  // directories below HOME are not listed here, as the search derives them from the variable.
  Discovery discovery() const {
    Discovery d;
    d.env = env::Env::from({env.begin(), env.end()});
    d.locations.app_bundle = app();
    d.locations.system = {usr_local(), homebrew(), usr_bin()};
    return d;
  }

  // A fake runtime with `scenario`, installed at each of `at`.
  node_test::FakeOstrel& runtime(std::string name, std::string_view scenario, std::vector<fs::path> at) {
    // The fake itself lives under "fakes", which is not a searched place, so it is found only
    // where it has been installed.
    fakes_.push_back(std::make_unique<node_test::FakeOstrel>(root() / "fakes", std::move(name), scenario));
    for (const auto& p : at) fakes_.back()->install(p);
    return *fakes_.back();
  }

 private:
  // Declared before the fakes, so it is destroyed after them and their directory still exists
  // while they clean up.
  node_test::TempDir dir_;
  std::vector<std::unique_ptr<node_test::FakeOstrel>> fakes_;
};

RuntimeBinaryResolution discover(const Machine& m) {
  // A run that yields nothing becomes an empty resolution, which then fails the caller's checks on
  // its contents.
  auto r = node_test::run_async(discover_resolution(m.discovery()), std::chrono::seconds(60));
  return r ? std::move(*r) : RuntimeBinaryResolution{};
}

// A normal exit with the given code; the signal case changes the status afterwards.
Output output(int code, std::string out) {
  return Output{.status = ExitStatus{.exited = true, .code = code}, .stdout_data = std::move(out), .stderr_data = {}};
}

// The steps run in a fixed order on the first line: strip the product word as often as it repeats,
// strip leading "v" letters, then trim. For "ostrel v1.0.0" the blank left by the first step hides
// the "v", so it stays in the result.
TEST(RuntimeBinary, VersionTextStripsTheProductWordThenLeadingV) {
  struct Case {
    Output out;
    std::optional<std::string> version;
  };
  // An empty result is no version, whether the output was empty, the first line was blank or
  // nothing was left after stripping. A non-zero exit discards even a readable version. An invalid
  // UTF-8 byte becomes the replacement character instead of spoiling the text.
  const std::vector<Case> cases = {
      {output(0, "ostrel 1.4.2\nbuilt today\n"), "1.4.2"},
      {output(0, "ostrel 0.9.1"), "0.9.1"},
      {output(0, "v2.0.0\r\n"), "2.0.0"},
      {output(0, "ostrel v1.0.0\n"), "v1.0.0"},  // the blank still stood before the "v"
      {output(0, "ostrelostrel3.1.0"), "3.1.0"},
      {output(0, "  nightly-build \n"), "nightly-build"},
      {output(0, ""), std::nullopt},
      {output(0, "\n1.0.0\n"), std::nullopt},
      {output(0, "ostrel\n"), std::nullopt},
      {output(0, "vvv\n"), std::nullopt},
      {output(1, "1.0.0\n"), std::nullopt},
      {output(0, "1.0.\xff\n"), "1.0.\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_text(c.out), c.version) << c.out.stdout_data;
  Output killed = output(0, "1.0.0\n");
  // The code is still 0 here, so a check of the code alone would accept a probe that died from a
  // signal.
  killed.status = ExitStatus{.exited = false, .code = 0, .signal = 9};
  EXPECT_EQ(version_text(killed), std::nullopt);
}

// Turns a status document into feature names, or into nothing when it is not a status document.
// Nothing and a short list differ: the first fails the contract, the second meets it with few
// features.
TEST(RuntimeBinary, StatusFeaturesFromTheStatusDocument) {
  using Features = std::vector<std::string>;
  struct Case {
    std::string doc;
    std::optional<Features> features;
  };
  // The two members that together unlock live streaming, without braces so that rows can add more
  // members after them.
  const std::string streaming =
      R"("asrStreamingProtocols":[1],"asrStreamingInputFormats":["pcm-s16le/16000/mono"])";
  // "live-asr-v1" needs the integer 1 among the protocols and the exact input format; 2, 1.0 or a
  // missing format list leaves plain "status-json". Backends then add one feature each, in order:
  // in ["a",3,"a"] the number is skipped and the repeated name is kept. A capabilities value of
  // the wrong type is ignored, while a wrong installedModels rejects the document.
  const std::vector<Case> cases = {
      {R"({"installedModels":[]})", Features{"status-json"}},
      {R"({"installedModels":[],"capabilities":{)" + streaming +
           R"(,"asrStreamingBackends":["parakeet","qwen"]}})",
       Features{"status-json", "live-asr-v1", "live-asr-parakeet", "live-asr-qwen"}},
      {R"({"installedModels":[],"capabilities":{)" + streaming + R"(,"asrStreamingBackends":["a",3,"a"]}})",
       Features{"status-json", "live-asr-v1", "live-asr-a", "live-asr-a"}},
      {R"({"installedModels":[],"capabilities":{)" + streaming + "}}", Features{"status-json", "live-asr-v1"}},
      {R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[2],"asrStreamingInputFormats":["pcm-s16le/16000/mono"],"asrStreamingBackends":["x"]}})",
       Features{"status-json"}},
      {R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[1.0],"asrStreamingInputFormats":["pcm-s16le/16000/mono"]}})",
       Features{"status-json"}},
      {R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[1]}})", Features{"status-json"}},
      {R"({"installedModels":[],"capabilities":[]})", Features{"status-json"}},
      {R"({"installedModels":{}})", std::nullopt},
      {R"({"models":[]})", std::nullopt},
      {R"([{"installedModels":[]}])", std::nullopt},
      {"installedModels", std::nullopt},
      {R"({"installedModels":[]} trailing)", std::nullopt},
      {R"({"installedModels":{},"installedModels":[]})", Features{"status-json"}},  // the last one counts
  };
  for (const auto& c : cases) EXPECT_EQ(status_features(c.doc), c.features) << c.doc;
}

// Older runtimes have no status document, so they are known by the heading of their model table.
TEST(RuntimeBinary, RecognizesTheLegacyModelTable) {
  struct Case {
    std::string out;
    bool legacy;
  };
  // One line must begin with "ID", after optional blanks, and also contain "Category" and
  // "Status", in either order and with any separators. Case matters, words spread over two lines
  // do not count, and neither does "ID" after another word. Lines before the heading, even one
  // with an invalid byte, do no harm.
  const std::vector<Case> cases = {
      {"ID   Category   Status\nflux  image  installed\n", true},
      {"Models:\n  \tID | Category | Status  \r\n", true},
      {"IDStatusCategory", true},
      {"id Category Status\n", false},
      {"ID Category\nStatus\n", false},
      {"  Name ID Category Status\n", false},
      {"", false},
      {"\xff\nID Category Status", true},
  };
  for (const auto& c : cases) EXPECT_EQ(recognizes_legacy_model_list(c.out), c.legacy) << c.out;
}

// Builds a candidate as if its probes had already run, so ranking can be tested without files or
// processes.
RuntimeBinaryCandidate probed(std::string path, std::string source, std::optional<std::string> version,
                              RuntimeContract contract) {
  RuntimeBinaryCandidate c;
  // Copied before path is moved on the next line; the other order would store a moved-from string.
  c.file = path;
  c.path = std::move(path);
  c.source = std::move(source);
  c.version = std::move(version);
  c.contract = contract;
  if (contract == RuntimeContract::status_json) c.features = {"status-json"};
  return c;
}

// Ranking compares contract, then version, then source, and looks at the next key only on a tie.
// Most rows give the expected loser an advantage on a lower key, to show that it does not count.
TEST(RuntimeBinary, SelectionOrdersByContractThenVersionThenSource) {
  const auto S = RuntimeContract::status_json, L = RuntimeContract::legacy, U = RuntimeContract::unavailable;
  struct Case {
    std::string name;
    std::vector<RuntimeBinaryCandidate> candidates;
    std::string selected;
  };
  // Versions follow semantic versioning for pre-releases: 1.0.0-rc.1 is below 1.0.0, a numeric
  // identifier is below a word, and rc.10 is above rc.9 although it sorts lower as text. Build
  // metadata, which that standard leaves out of precedence, does break ties here. A version that
  // cannot be read and a missing one are equal, and both are below a readable one. When nothing
  // else differs, the later candidate wins.
  const std::vector<Case> cases = {
      {"version outranks source",
       {probed("/app", "Ostrel app", "0.4.0", S), probed("/path", "PATH", "0.5.0", S)}, "/path"},
      {"status document outranks a newer legacy runtime",
       {probed("/legacy", "system install", "9.0.0", L), probed("/new", "PATH", "0.1.0", S)}, "/new"},
      {"legacy outranks unavailable",
       {probed("/l", "PATH", "0.1.0", L), probed("/u", "Ostrel app", "5.0.0", U)}, "/l"},
      {"a readable version outranks an unreadable one",
       {probed("/semver", "PATH", "0.3.0", S), probed("/named", "Ostrel app", "nightly-build", S)}, "/semver"},
      {"a missing version is below a readable one",
       {probed("/none", "Ostrel app", std::nullopt, S), probed("/old", "PATH", "0.0.1", S)}, "/old"},
      {"a pre-release ranks below its release",
       {probed("/rel", "PATH", "1.0.0", S), probed("/rc", "PATH", "1.0.0-rc.1", S)}, "/rel"},
      {"pre-release identifiers: numeric below alphanumeric",
       {probed("/alpha", "PATH", "1.0.0-alpha", S), probed("/one", "PATH", "1.0.0-1", S)}, "/alpha"},
      {"pre-release identifiers compare numerically",
       {probed("/rc10", "PATH", "1.0.0-rc.10", S), probed("/rc9", "PATH", "1.0.0-rc.9", S)}, "/rc10"},
      {"leading v letters are ignored",
       {probed("/v", "PATH", "vv2.0.0", S), probed("/plain", "PATH", "1.9.9", S)}, "/v"},
      {"build metadata breaks the tie",
       {probed("/b2", "PATH", "1.0.0+2", S), probed("/b1", "PATH", "1.0.0+1", S)}, "/b2"},
      {"source breaks the tie",
       {probed("/app", "Ostrel app", "1.0.0", S), probed("/user", "user install", "1.0.0", S),
        probed("/sys", "system install", "1.0.0", S)},
       "/app"},
      {"a full tie goes to the later candidate",
       {probed("/usr/local/bin/ostrel", "system install", "1.0.0", S),
        probed("/usr/bin/ostrel", "system install", "1.0.0", S)},
       "/usr/bin/ostrel"},
      {"unreadable versions tie, the later wins",
       {probed("/a", "PATH", "x", S), probed("/b", "PATH", std::nullopt, S)}, "/b"},
  };
  for (const auto& c : cases) {
    auto r = finish_resolution(c.candidates, false);
    EXPECT_EQ(r.selected_path, c.selected) << c.name;
    // Counts the flags as well, because the path and the per-candidate flag are separate outputs:
    // exactly one candidate must be marked.
    int selected = 0;
    for (const auto& cand : r.candidates) selected += cand.selected ? 1 : 0;
    EXPECT_EQ(selected, 1) << c.name;
  }
}

// A conflict means that the candidates disagree on what is installed, not that there are several
// of them. The reason text depends on whether the winner meets the current contract or was pinned.
TEST(RuntimeBinary, SelectionReasonsAndConflicts) {
  const auto S = RuntimeContract::status_json, L = RuntimeContract::legacy, U = RuntimeContract::unavailable;
  // Same version and same contract: different paths and sources alone are no conflict, and the app
  // bundle wins on source.
  auto r = finish_resolution({probed("/a", "PATH", "1.0.0", S), probed("/b", "Ostrel app", "1.0.0", S)}, false);
  EXPECT_EQ(r.selection_reason, "Selected the newest runtime that satisfies the current status contract: /b.");
  EXPECT_FALSE(r.conflict);
  EXPECT_EQ(r.selected_version, "1.0.0");

  r = finish_resolution({probed("/a", "PATH", "1.0.0", S), probed("/b", "Ostrel app", "1.0.0", S),
                         probed("/c", "PATH", std::nullopt, U)},
                        false);
  // The added candidate loses the ranking but still makes a conflict, as its version and contract
  // differ from the others.
  EXPECT_TRUE(r.conflict);

  // A lone candidate is selected even when it is unavailable, and the reason then uses the same
  // words as for a legacy one.
  r = finish_resolution({probed("/u", "PATH", std::nullopt, U)}, false);
  EXPECT_EQ(r.selection_reason, "No current-contract runtime was found; using the best legacy candidate at /u.");
  EXPECT_EQ(r.selected_path, "/u");
  EXPECT_EQ(r.selected_version, std::nullopt);
  EXPECT_FALSE(r.conflict);

  r = finish_resolution({probed("/l", "PATH", "2.0.0", L), probed("/m", "PATH", "2.0.0", L)}, false);
  EXPECT_EQ(r.selection_reason, "No current-contract runtime was found; using the best legacy candidate at /m.");
  EXPECT_FALSE(r.conflict);

  // A pin is selected whatever the others offer.
  r = finish_resolution({probed("/pin", "OSTREL_BIN pin", std::nullopt, U), probed("/b", "PATH", "3.0.0", S)}, true);
  // The second candidate is better on contract and version and would win without the pin. The
  // pinned one is chosen although it is unavailable, and the disagreement is still reported.
  EXPECT_EQ(r.selected_path, "/pin");
  EXPECT_EQ(r.selection_reason, "Using the explicit OSTREL_BIN pin at /pin. Automatic selection is disabled.");
  EXPECT_TRUE(r.pinned);
  EXPECT_TRUE(r.conflict);
}

// The text is compared whole, so reordering keys or dropping an empty one fails here. The two
// candidates cover both forms of the optional fields: a value for version and reason in one, null
// in the other.
TEST(RuntimeBinary, ResolutionJsonKeepsItsKeyOrder) {
  auto legacy = probed("/opt/ostrel", "system install", "0.2.0", RuntimeContract::legacy);
  legacy.features = {"legacy-model-list"};
  legacy.reason = "why";
  auto r = finish_resolution({legacy, probed("/bad", "PATH", std::nullopt, RuntimeContract::unavailable)}, false);
  EXPECT_EQ(to_json(r),
            R"({"selectedPath":"/opt/ostrel","selectedVersion":"0.2.0","pinned":false,"conflict":true,)"
            R"("selectionReason":"No current-contract runtime was found; using the best legacy candidate at /opt/ostrel.",)"
            R"("candidates":[{"path":"/opt/ostrel","source":"system install","version":"0.2.0","contract":"legacy",)"
            R"("features":["legacy-model-list"],"selected":true,"reason":"why"},)"
            R"({"path":"/bad","source":"PATH","version":null,"contract":"unavailable","features":[],)"
            R"("selected":false,"reason":null}]})");
}

// Neither the home directory nor the PATH entry is created, so missing directories must be passed
// over without an error.
TEST(RuntimeBinaryDiscovery, NoRuntimeAnywhere) {
  Machine m;
  m.env = {{"HOME", m.home().string()}, {"PATH", (m.root() / "bin").string()}};
  // An empty search still gives a complete document, with null for the selection and an empty
  // list.
  EXPECT_EQ(to_json(discover(m)),
            R"({"selectedPath":null,"selectedVersion":null,"pinned":false,"conflict":false,)"
            R"("selectionReason":"No ostrel binary was found in a trusted install location.","candidates":[]})");
}

// A pin that points nowhere is reported rather than dropped, and the working runtime does not take
// its place.
TEST(RuntimeBinaryDiscovery, MissingPinIsListedFirstAndSelected) {
  Machine m;
  m.runtime("sys", node_test::runtime_scenario("ostrel 1.0.0", kStatusDoc), {m.usr_bin()});
  const std::string pin = (m.root() / "nowhere/ostrel").string();
  // The blanks around the path must be gone from the candidate's path and the reason text below.
  m.env = {{"OSTREL_BIN", "  " + pin + "\t"}};
  auto r = discover(m);
  // ASSERT, because the lines below index both candidates.
  ASSERT_EQ(r.candidates.size(), 2u);
  const auto& first = r.candidates[0];
  EXPECT_EQ(first.path, pin);
  EXPECT_EQ(first.source, "OSTREL_BIN pin");
  EXPECT_EQ(first.contract, RuntimeContract::unavailable);
  EXPECT_EQ(first.reason, "The pinned path does not exist.");
  EXPECT_TRUE(first.selected);
  EXPECT_TRUE(r.pinned);
  EXPECT_EQ(r.selected_path, pin);
  EXPECT_EQ(r.selected_version, std::nullopt);
  EXPECT_EQ(r.selection_reason, "Using the explicit OSTREL_BIN pin at " + pin + ". Automatic selection is disabled.");
  // The others are still probed and listed.
  EXPECT_EQ(r.candidates[1].source, "system install");
  EXPECT_EQ(r.candidates[1].contract, RuntimeContract::status_json);
  EXPECT_EQ(r.candidates[1].version, "1.0.0");
  EXPECT_FALSE(r.candidates[1].selected);
}

// Pins the search order and the rule for duplicates: one file reached by several routes is listed
// once, under the route that found it first.
TEST(RuntimeBinaryDiscovery, EveryLocationInOrderAndDuplicatesOnce) {
  Machine m;
  const fs::path user_local = m.home() / ".local/bin/ostrel";
  const fs::path user_bin = m.home() / "bin/ostrel";
  const fs::path home_app = m.home() / "Applications/Ostrel.app/Contents/Helpers/ostrel";
  const fs::path path_dir = m.root() / "path-bin";
  // The fake is installed in seven places that count as separate files, so equal content alone
  // does not make two candidates the same.
  auto& rt = m.runtime("rt", node_test::runtime_scenario("ostrel 1.0.0", kStatusDoc),
                       {m.app(), home_app, m.usr_local(), m.homebrew(), user_local, user_bin});
  rt.install(path_dir / "ostrel");
  // The same file again: through a symbolic link on PATH, and through PATH naming its directory.
  fs::create_directories(m.root() / "links");
  fs::create_symlink(m.usr_local(), m.root() / "links/ostrel");
  // Of these entries, path_dir alone adds a candidate, and just one although it is named twice.
  // The empty and relative entries give none, the link leads to the file already found in
  // usr/local, and the homebrew directory was searched before as a system location.
  m.env = {{"HOME", m.home().string()},
           {"PATH", "::relative/dir:" + (m.root() / "links").string() + ":" + m.homebrew().parent_path().string() +
                        ":" + path_dir.string() + ":" + path_dir.string()}};
  auto r = discover(m);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& c : r.candidates) listed.emplace_back(c.path, c.source);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {m.app().string(), "Ostrel app"},           {home_app.string(), "Ostrel app"},
      {m.usr_local().string(), "system install"}, {m.homebrew().string(), "system install"},
      {user_local.string(), "user install"},      {user_bin.string(), "user install"},
      {(path_dir / "ostrel").string(), "PATH"},
  };
  EXPECT_EQ(listed, expected);
  // Seven candidates, but the same version and contract throughout.
  EXPECT_FALSE(r.conflict);
  // All equal: source rank decides, and among the two app bundles the later one.
  EXPECT_EQ(r.selected_path, home_app.string());
}

// Four installs that answer differently, each ending in the contract its own probes support.
TEST(RuntimeBinaryDiscovery, ContractsFromRealProbes) {
  Machine m;
  // Status command prints something that is not JSON; the model list has the old table.
  m.runtime("legacy",
            R"({"rules":[{"args":["--version"],"stdout":"ostrel 9.0.0\n"},)"
            R"({"args":["status","--json"],"stdout":"Status: ok\n"},)"
            R"({"args":["model","list"],"stdout":"ID    Category  Status\nflux  image     installed\n"}]})",
            {m.usr_local()});
  // Without rules of its own, this one fails whatever it is asked.
  m.runtime("broken", R"({"default":{"exit":1,"stderr":"boom\n"}})", {m.homebrew()});
  m.runtime("current",
            node_test::runtime_scenario("v0.1.0", R"({"installedModels":["a"],"capabilities":{)"
                                                  R"("asrStreamingProtocols":[1],)"
                                                  R"("asrStreamingInputFormats":["pcm-s16le/16000/mono"],)"
                                                  R"("asrStreamingBackends":["parakeet"]}})"),
            {m.usr_bin()});
  // A regular file that cannot be started.
  fs::create_directories(m.home() / "bin");
  node_test::write_text(m.home() / "bin/ostrel", "not a program");
  m.env = {{"HOME", m.home().string()}};
  auto r = discover(m);
  // The list follows the search order: usr/local, homebrew, usr/bin, then the home directory. The
  // indexes below rely on it.
  ASSERT_EQ(r.candidates.size(), 4u);
  const auto& legacy = r.candidates[0];
  EXPECT_EQ(legacy.contract, RuntimeContract::legacy);
  EXPECT_EQ(legacy.version, "9.0.0");
  EXPECT_EQ(legacy.features, std::vector<std::string>{"legacy-model-list"});
  EXPECT_EQ(legacy.reason,
            "This build does not provide the status JSON contract; newer Node features may be unavailable.");
  // A runtime that fails its probes and a file that cannot be started end up with the same
  // contract and reason.
  for (std::size_t i : {1, 3}) {
    EXPECT_EQ(r.candidates[i].contract, RuntimeContract::unavailable) << i;
    EXPECT_EQ(r.candidates[i].version, std::nullopt) << i;
    EXPECT_EQ(r.candidates[i].reason, "The binary did not satisfy the current or legacy runtime contract.") << i;
  }
  const auto& current = r.candidates[2];
  EXPECT_EQ(current.contract, RuntimeContract::status_json);
  EXPECT_EQ(current.features, (std::vector<std::string>{"status-json", "live-asr-v1", "live-asr-parakeet"}));
  EXPECT_EQ(current.reason, std::nullopt);
  // Version 0.1.0 wins over 9.0.0 because the contract is compared before the version.
  EXPECT_TRUE(current.selected);
  EXPECT_TRUE(r.conflict);
  EXPECT_EQ(r.selection_reason,
            "Selected the newest runtime that satisfies the current status contract: " + m.usr_bin().string() + ".");
}

// A version probe that never returns must cost no more than its own limit and must not keep the
// later probes from running.
TEST(RuntimeBinaryDiscovery, HungProbeIsKilledAtItsLimit) {
  Machine m;
  const fs::path pid_file = m.root() / "hung.pid";
  auto& rt = m.runtime("hung",
                       R"({"rules":[{"args":["--version"],"pid_file":")" + pid_file.string() +
                           R"(","hang":true}],"default":{"exit":1}})",
                       {m.usr_bin()});
  auto d = m.discovery();
  // Just the version limit is short. The other probes fail at once by exiting with 1, and 20 s
  // keeps a loaded machine from cutting them off first.
  d.timeouts = ProbeTimeouts{.version = 1s, .status = 20s, .legacy = 20s};
  auto r = node_test::run_async(discover_resolution(d), 60s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(r->candidates[0].version, std::nullopt);
  EXPECT_EQ(r->candidates[0].contract, RuntimeContract::unavailable);
  // The status and legacy probes still ran after the hung one.
  const auto runs = rt.runs();
  ASSERT_FALSE(runs.empty());
  // The model list is asked last, so finding it at the end shows that the search went on to its
  // final probe.
  EXPECT_EQ(runs.back(), (std::vector<std::string>{"model", "list"}));
  // Under heavy load the probe may be killed before it wrote its pid; whatever it wrote has ended.
  std::vector<int> pids = rt.pids();
  // A result of 0 means that no pid was written, and the condition then adds nothing to the list.
  if (const int hung = node_test::wait_for_pid_file(pid_file, 100ms)) pids.push_back(hung);
  for (int pid : pids) EXPECT_TRUE(node_test::process_ends_within(pid, 5s)) << pid;
}

// Follows one cache through a first search, a repeat that must come from memory, and a forced
// refresh. The fake's run log shows when children were really started.
TEST(RuntimeBinaryDiscovery, CachedAnswerStartsNoChildAndRefreshProbesAgain) {
  Machine m;
  auto& rt = m.runtime("rt", node_test::runtime_scenario("ostrel 1.2.3", kStatusDoc), {m.usr_bin()});
  ResolutionCache cache;
  EXPECT_FALSE(cache.get().has_value());
  auto first = node_test::run_async(resolution(false, m.discovery(), cache));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->selected_version, "1.2.3");
  const auto probes = rt.runs().size();
  EXPECT_EQ(probes, 2u);  // version and status

  // The runtime now reports another version, so a cached answer differs visibly from a fresh one.
  rt.set_scenario(node_test::runtime_scenario("ostrel 2.0.0", kStatusDoc));
  auto cached = node_test::run_async(resolution(false, m.discovery(), cache));
  ASSERT_TRUE(cached);
  EXPECT_EQ(rt.runs().size(), probes);
  EXPECT_EQ(to_json(*cached), to_json(*first));

  auto refreshed = node_test::run_async(resolution(true, m.discovery(), cache));
  ASSERT_TRUE(refreshed);
  // The refresh runs both probes again: 2 before, 4 now.
  EXPECT_EQ(rt.runs().size(), 2 * probes);
  EXPECT_EQ(refreshed->selected_version, "2.0.0");
  // The refresh must also replace the stored answer, or the next unforced call would return 1.2.3
  // again.
  ASSERT_TRUE(cache.get());
  EXPECT_EQ(cache.get()->selected_version, "2.0.0");
  EXPECT_EQ(rt.runs()[0], std::vector<std::string>{"--version"});
  EXPECT_EQ(rt.runs()[1], (std::vector<std::string>{"status", "--json"}));
}

// Unset, empty and blank values mean no pin. Blanks around a path are trimmed while those inside
// it stay, and a value that is not valid UTF-8 is treated as no pin.
TEST(RuntimeBinary, ConfiguredBinaryReadsThePin) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> pin;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},        {" \t\n", std::nullopt},
      {"/x/ostrel", "/x/ostrel"},   {"  /a b/ostrel \n", "/a b/ostrel"},
      {"/x/\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    // Answers for this one variable and reports others as unset, so reading the wrong name would
    // fail the rows that expect a pin.
    const env::Env env([&](std::string_view name) { return name == "OSTREL_BIN" ? c.value : std::nullopt; });
    EXPECT_EQ(configured_binary(env), c.pin) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace node_lib::runtime_binary
