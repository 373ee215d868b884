#include "runtime/work_dir.hpp"

#include "runtime/request_work.hpp"
#include "runtime/runtime.hpp"
#include "testing/async_test.hpp"
#include "testing/bind_mount.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::work_dir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WorkDir : public node_test::TempDirTest {
 protected:
  fs::path root() const { return dir_ / "ostrel-node-test"; }
  // The user's files, which a mount shows inside a workspace.
  fs::path data() const { return dir_ / "data"; }
  void make_data() const {
    fs::create_directories(data());
    for (int i = 0; i < 4; ++i) node_test::write_text(data() / ("f" + std::to_string(i)), "user's");
  }
  std::size_t data_files() const { return node_test::names_in(data()).size(); }

  node_test::BindMounts mounts_{dir_.path()};
};

unsigned mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

// Another node's lock on a directory: a descriptor of its own (flock locks belong to an open file
// description, so this process's claim and this lock exclude each other as two processes would).
class OtherNode {
 public:
  explicit OtherNode(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  OtherNode(const OtherNode&) = delete;
  OtherNode& operator=(const OtherNode&) = delete;
  ~OtherNode() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Whether some descriptor holds the lock on the directory `dir` now.
bool locked(const fs::path& dir) {
  const OtherNode probe(dir);
  return probe.opened() && !probe.held();
}

std::string another_node_text(const fs::path& root) {
  return "another ostrel node is already using the work directory " + root.string();
}

// umask is process-wide; each test runs in a process of its own.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(WorkDir, MakesTheRootPrivateWithItsMissingParents) {
  UmaskScope open_umask(0);
  const fs::path nested = dir_ / "tmp" / "deeper" / "ostrel-node-1";
  auto made = ensure(nested);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  // A second call accepts what the first made.
  auto again = ensure(nested);
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(WorkDir, NarrowsAnOwnRootThatOthersCouldReach) {
  fs::create_directory(root());
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  auto made = ensure(root());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(root()), 0700u);
}

TEST_F(WorkDir, RefusesWhatSomeoneElsePlantedAtTheRootsName) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);

  fs::create_directory_symlink(elsewhere, root());
  auto link = ensure(root(), kAsr);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "work directory " + root().string() + " is a symbolic link; refusing to use it");
  // Nothing was made or changed through the link.
  EXPECT_FALSE(fs::exists(elsewhere / "asr"));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  fs::remove(root());

  node_test::write_text(root(), "not a directory");
  auto file = ensure(root());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "work directory " + root().string() + " is not a directory; refusing to use it");
  fs::remove(root());

  // A directory of another user: the owner check is handed a different uid.
  fs::create_directory(root());
  ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
  auto foreign = ensure(root(), kAsr, current_owner() + 1);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "work directory " + root().string() + " belongs to another user (uid " +
                                           std::to_string(current_owner()) + "); refusing to use it");
  EXPECT_FALSE(fs::exists(root() / "asr"));
  EXPECT_EQ(mode_of(root()), 0777u);
}

TEST_F(WorkDir, RefusesADirectoryReallyOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  fs::create_directory(root());
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  auto foreign = ensure(root());
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(), HasSubstr("belongs to another user (uid 65534)"));
}

TEST_F(WorkDir, GivesAreasBelowTheRootAndNeverOutside) {
  struct Case {
    fs::path area;
    std::optional<fs::path> made;  // below the root; none: refused
  };
  for (const Case& c : {Case{"", ""}, Case{kAsr, "asr"}, Case{kOcr, "ocr"}, Case{kTalk, "talk"},
                        Case{fs::path(kTools) / "tool-1", "tools/tool-1"},
                        Case{fs::path(kGraphs) / "job-1" / "bundle", "graphs/job-1/bundle"},
                        Case{kGraphAssets, "graph-assets-v1/sha256"},
                        // A path the caller built from the root itself.
                        Case{root() / "asr" / "req-1-1f", "asr/req-1-1f"}, Case{root(), ""},
                        Case{"..", std::nullopt}, Case{"asr/../../x", std::nullopt}, Case{"./asr", std::nullopt},
                        Case{"asr/", std::nullopt}, Case{dir_ / "abs", std::nullopt},
                        Case{root() / ".." / "x", std::nullopt}, Case{"/", std::nullopt}}) {
    auto made = ensure(root(), c.area);
    EXPECT_EQ(made.ok(), c.made.has_value()) << c.area;
    if (!made) {
      EXPECT_EQ(made.error().message(), "work area " + c.area.string() + " leaves the work directory");
      continue;
    }
    EXPECT_EQ(*made, c.made->empty() ? root() : root() / *c.made);
    EXPECT_TRUE(fs::is_directory(*made)) << c.area;
  }
  EXPECT_TRUE(fs::is_directory(root() / "graph-assets-v1" / "sha256"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "abs"));
}

TEST_F(WorkDir, PreparesOnTheBlockingPool) {
  auto made = node_test::run_async(prepare(root(), kTalk));
  ASSERT_TRUE(made);
  ASSERT_TRUE(*made) << made->error().message();
  EXPECT_EQ(**made, root() / "talk");
  EXPECT_EQ(mode_of(root()), 0700u);

  auto refused = node_test::run_async(prepare(root(), kTalk, current_owner() + 1));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

// A start: the root that can be used is locked for the claim's life; any other problem lets the node
// start with the reason, except another node's lock.
TEST_F(WorkDir, AStartLocksItsRootOrSaysWhyItCannot) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& root, const fs::path& elsewhere);
    bool foreign_owner;
    Claim::Outcome outcome;
    std::string problem;  // after the root's path
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"made fresh", nothing, false, Claim::Outcome::locked, ""},
      {"an own directory", [](const fs::path& root, const fs::path&) { fs::create_directory(root); }, false,
       Claim::Outcome::locked, ""},
      {"a link", [](const fs::path& root, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, root); },
       false, Claim::Outcome::unusable, " is a symbolic link; refusing to use it"},
      {"a file", [](const fs::path& root, const fs::path&) { node_test::write_text(root, "x"); }, false,
       Claim::Outcome::unusable, " is not a directory; refusing to use it"},
      {"another user's directory", [](const fs::path& root, const fs::path&) { fs::create_directory(root); }, true,
       Claim::Outcome::unusable,
       " belongs to another user (uid " + std::to_string(current_owner()) + "); refusing to use it"},
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(root(), elsewhere);
    const uid_t owner = c.foreign_owner ? current_owner() + 1 : current_owner();
    {
      const Claim claim(root(), owner);
      EXPECT_EQ(claim.outcome(), c.outcome);
      if (c.outcome == Claim::Outcome::locked) {
        EXPECT_EQ(claim.problem(), "");
        EXPECT_TRUE(locked(root()));
      } else {
        EXPECT_EQ(claim.problem(), "work directory " + root().string() + c.problem);
        // Each request that needs the directory fails with the reason, and nothing was locked.
        auto area = ensure(root(), kAsr, owner);
        ASSERT_FALSE(area);
        EXPECT_EQ(area.error().message(), claim.problem());
        EXPECT_FALSE(locked(elsewhere));
        EXPECT_FALSE(fs::exists(elsewhere / "asr"));
      }
    }
    // The claim's end lets go.
    EXPECT_FALSE(locked(root()));
    fs::remove(root());
  }

  // Another node's lock is the one refusal of the start.
  ASSERT_TRUE(ensure(root()));
  const OtherNode other(root());
  ASSERT_TRUE(other.held());
  const Claim claim(root());
  EXPECT_EQ(claim.outcome(), Claim::Outcome::another_node);
  EXPECT_EQ(claim.problem(), another_node_text(root()));
}

// The root could not be used at the start: the first request that finds it usable locks it before
// using it, unless another node holds it by then.
TEST_F(WorkDir, ARootThatBecomesUsableIsLockedBeforeItsFirstUse) {
  for (const bool other_node : {false, true}) {
    SCOPED_TRACE(other_node ? "another node locked it meanwhile" : "free");
    node_test::write_text(root(), "in the way");
    const Claim claim(root());
    ASSERT_EQ(claim.outcome(), Claim::Outcome::unusable);
    fs::remove(root());
    std::optional<OtherNode> other;
    if (other_node) {
      // Made and locked by the other node before this one looks again.
      fs::create_directory(root());
      ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
      other.emplace(root());
      ASSERT_TRUE(other->held());
    }
    auto area = ensure(root(), kTalk);
    if (other_node) {
      ASSERT_FALSE(area);
      EXPECT_EQ(area.error().message(), another_node_text(root()));
      EXPECT_FALSE(fs::exists(root() / "talk"));
    } else {
      ASSERT_TRUE(area) << area.error().message();
      EXPECT_TRUE(locked(root()));
    }
    other.reset();
    fs::remove_all(root());
  }
}

// The directory is deleted (a clean-up of the temporary directory, a person) or swapped while the node
// holds it: the next use locks the one at the path before it puts anything there, and another node's
// lock on the new one refuses that use. A root that is not the claim's is never locked.
TEST_F(WorkDir, AReplacedRootIsLockedAnewBeforeItIsUsed) {
  const Claim claim(root());
  ASSERT_EQ(claim.outcome(), Claim::Outcome::locked);
  fs::rename(root(), dir_ / "old");
  auto made = ensure(root(), kTalk);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(locked(root()));

  fs::rename(root(), dir_ / "older");
  fs::create_directory(root());
  ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
  {
    const OtherNode other(root());
    ASSERT_TRUE(other.held());
    auto refused = ensure(root(), kAsr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), another_node_text(root()));
    EXPECT_FALSE(fs::exists(root() / "asr"));
  }
  // Free again: the next use takes it.
  ASSERT_TRUE(ensure(root(), kAsr));
  EXPECT_TRUE(locked(root()));

  const fs::path other_root = dir_ / "ostrel-node-other";
  ASSERT_TRUE(ensure(other_root, kAsr));
  EXPECT_FALSE(locked(other_root));
}

// What an earlier run left (its end cut short by a crash, a kill, an upload that never finished, or a
// removal past the end's grace) goes at the next start: the generation files in the root and every
// tree in the tool and graph areas, moved aside at once and removed on the pool. What the other
// areas keep stays, and a link is removed, never followed.
TEST_F(WorkDir, AStartRemovesWhatAnEarlierRunLeftAndOnlyThat) {
  const auto tree = [](const fs::path& at) {
    fs::create_directories(at / "sub");
    for (int i = 0; i < 50; ++i) node_test::write_text(at / "sub" / ("f" + std::to_string(i)), "x");
  };
  ASSERT_TRUE(ensure(root()));
  node_test::write_text(root() / "u1.png", "image");
  node_test::write_text(root() / "u1-input.png", "input");
  node_test::write_text(root() / "m1.wav.download", "part");
  // The lock file an older version of the node held in the root.
  node_test::write_text(root() / "node.lock", "");
  node_test::write_text(dir_ / "outside.txt", "not ours");
  fs::create_symlink(dir_ / "outside.txt", root() / "link.png");
  tree(root() / "tools" / ".removing-123-456-0");
  tree(root() / "tools" / "tool-crashed");
  tree(root() / "graphs" / ".removing-77-88-1");
  const std::vector<fs::path> kept{root() / "asr" / "a1-1f" / "audio.wav", root() / "talk" / "t1.wav",
                                   root() / "graph-assets-v1" / "sha256" / "ab"};
  for (const fs::path& file : kept) {
    fs::create_directories(file.parent_path());
    node_test::write_text(file, "kept");
  }

  remove_leftovers(root());
  // At once: the names are free for new work.
  EXPECT_FALSE(fs::exists(root() / "u1.png"));
  EXPECT_FALSE(fs::exists(root() / "u1-input.png"));
  EXPECT_FALSE(fs::exists(root() / "m1.wav.download"));
  EXPECT_FALSE(fs::exists(root() / "node.lock"));
  EXPECT_FALSE(fs::is_symlink(root() / "link.png"));
  EXPECT_EQ(node_test::read_text(dir_ / "outside.txt"), "not ours");
  EXPECT_FALSE(fs::exists(root() / "tools" / "tool-crashed"));
  const auto empty = [this] {
    return fs::is_empty(root() / "tools") && fs::is_empty(root() / "graphs");
  };
  auto swept = node_test::run_async(node_test::holds_within(empty, std::chrono::seconds(10)));
  EXPECT_TRUE(swept && *swept) << "trees left in the tool or graph area";
  for (const fs::path& file : kept) EXPECT_EQ(node_test::read_text(file), "kept") << file;
}

// Workspaces a killed run left with another file system mounted inside them: the start's sweep takes
// what is the node's and leaves the mount points with everything under them.
TEST_F(WorkDir, AStartLeavesWhatIsMountedInsideALeftoverWorkspace) {
  ASSERT_TRUE(ensure(root()));
  make_data();
  const std::vector<fs::path> points{root() / "tools" / "tool-9" / "inputs" / "mnt",
                                     root() / "graphs" / ".removing-7-8-9" / "run" / "mnt"};
  for (const fs::path& point : points) {
    fs::create_directories(point);
    for (int i = 0; i < 20; ++i) node_test::write_text(point.parent_path() / ("own" + std::to_string(i)), "x");
    if (!mounts_.mount(data(), point)) GTEST_SKIP() << "bind mounts need root";
  }
  std::mutex mutex;
  std::vector<std::string> warnings;
  ::testing::internal::CaptureStderr();
  remove_leftovers(root(), current_owner(), [&](const std::string& warning) {
    const std::lock_guard lock(mutex);
    warnings.push_back(warning);
  });
  // Once each area's walk is through, its one tree holds only the way to its mount point.
  const auto walked = [this] {
    for (const std::string_view area : {kTools, kGraphs}) {
      const std::vector<fs::path> trees = node_test::names_in(root() / area);
      if (trees.size() != 1) return false;
      const fs::path tree = root() / area / trees[0];
      const std::vector<fs::path> inner = node_test::names_in(tree);
      if (inner.size() != 1 || node_test::names_in(tree / inner[0]) != std::vector<fs::path>{"mnt"}) return false;
    }
    return true;
  };
  auto swept = node_test::run_async(node_test::holds_within(walked, std::chrono::seconds(20)));
  EXPECT_TRUE(async::wait_for_blocking_pool(std::chrono::seconds(20)));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(swept && *swept);
  EXPECT_EQ(data_files(), 4u) << "the mounted files were removed";
  // Each tree that stays is said once, naming it and its mount point, on standard error and as the
  // warning the page's log shows.
  const std::lock_guard lock(mutex);
  std::sort(warnings.begin(), warnings.end());
  ASSERT_EQ(warnings.size(), 2u) << said;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string_view area = i == 0 ? kGraphs : kTools;
    const std::vector<fs::path> trees = node_test::names_in(root() / area);
    ASSERT_EQ(trees.size(), 1u);
    const fs::path tree = root() / area / trees[0];
    const fs::path point = tree / node_test::names_in(tree).at(0) / "mnt";
    const std::string expected =
        "cannot remove all of " + tree.string() + ": another file system is mounted at " + point.string();
    EXPECT_EQ(warnings[i], expected);
    EXPECT_THAT(said, HasSubstr("ostrel-node: warning: " + expected + "\n"));
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

// A request's own directory (transcription, text recognition) with a mount inside it when it ends.
TEST_F(WorkDir, ARequestDirectoryLeavesAMountInsideIt) {
  make_data();
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "dropped");
    const fs::path dir = root() / "asr" / (finished ? "a1" : "a2");
    fs::create_directories(dir / "mnt");
    node_test::write_text(dir / "audio.wav", "own");
    if (!mounts_.mount(data(), dir / "mnt")) GTEST_SKIP() << "bind mounts need root";
    if (finished) {
      ASSERT_TRUE(node_test::run_async(ostrel::finish(ostrel::WorkPath(dir), false)));
    } else {
      const ostrel::WorkPath dropped(dir);
    }
    EXPECT_FALSE(fs::exists(dir / "audio.wav"));
    EXPECT_EQ(data_files(), 4u) << "the mounted files were removed";
    mounts_.detach_all();
  }
}

TEST_F(WorkDir, AStartTouchesNoRootThatIsNotTheNodesOwn) {
  // A link planted at the root's name, and a directory of another owner: nothing below is removed.
  fs::create_directories(dir_ / "elsewhere" / "tools" / "t1");
  node_test::write_text(dir_ / "elsewhere" / "u1.png", "someone's");
  fs::create_directory_symlink(dir_ / "elsewhere", root());
  remove_leftovers(root());
  remove_leftovers(dir_ / "elsewhere", current_owner() + 1);
  remove_leftovers(dir_ / "missing");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "u1.png"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "tools" / "t1"));
}

TEST_F(WorkDir, TheRuntimesRootIsNamedForThisUser) {
  env::Env env = env::Env::from({{"TMPDIR", dir_.path().string()}});
  EXPECT_EQ(runtime::work_root_in(env), dir_.path() / ("ostrel-node-" + std::to_string(::getuid())));
}

TEST(WorkDirNames, RelayIdsBecomeOneFileName) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
  };
  for (const Case& c : {Case{"job-1", "job-1"}, Case{"a/b/c", "a_b_c"}, Case{"../../etc", ".._.._etc"},
                        Case{"/", "_"}, Case{"", ""}, Case{std::string("a\0b", 3), std::nullopt},
                        Case{std::string("\0", 1), std::nullopt}}) {
    auto name = id_file_name(c.id);
    ASSERT_EQ(name.ok(), c.name.has_value()) << c.id;
    if (name) {
      EXPECT_EQ(*name, *c.name);
    } else {
      EXPECT_EQ(name.error().message(), "a relay id holding a NUL byte cannot name a file");
    }
  }
}

TEST(WorkDirNames, RequestDirectoriesCarryTheTimeInHex) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  struct Case {
    std::string id;
    system_clock::time_point at;
    std::string name;
  };
  for (const Case& c : {Case{"asr-1", epoch, "asr-1-0"},
                        Case{"a/b", epoch + std::chrono::duration_cast<system_clock::duration>(nanoseconds(255)), "a_b-ff"},
                        Case{"x", epoch - std::chrono::seconds(5), "x-0"},
                        Case{"x", epoch + std::chrono::duration_cast<system_clock::duration>(
                                              nanoseconds(0x17a2b3c4d5e6f789)),
                             "x-17a2b3c4d5e6f789"}}) {
    auto name = request_dir_name(c.id, c.at);
    ASSERT_TRUE(name) << c.id;
    EXPECT_EQ(*name, c.name);
  }
  EXPECT_FALSE(request_dir_name(std::string("a\0", 2)));
}

}  // namespace
}  // namespace node_lib::work_dir
