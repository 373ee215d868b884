// Removing work trees on real files: a large tree leaves the executor free while it goes, and its
// name is free at once for new work of the same id, whether the removal is awaited, abandoned or
// dropped.
#include "platform/files/tree_removal.hpp"

#include "testing/async_test.hpp"
#include "testing/bind_mount.hpp"
#include "testing/file_wait.hpp"
#include "testing/own_process.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace node_lib::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Awaitable;

// A tree of `dirs` directories of `files` small files each: its removal takes a while.
void make_tree(const fs::path& root, int dirs, int files) {
  for (int d = 0; d < dirs; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) node_test::write_text(dir / ("f" + std::to_string(f)), "x");
  }
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class TreeRemovalTest : public node_test::TempDirTest {
 protected:
  fs::path area() const { return dir_ / "tools"; }
  fs::path tree() const { return area() / "t1"; }
  // The user's files that a mount shows inside a tree.
  fs::path data() const { return dir_ / "data"; }
  void make_data() const {
    fs::create_directories(data());
    for (int i = 0; i < 4; ++i) node_test::write_text(data() / ("f" + std::to_string(i)), "user's " + std::to_string(i));
  }
  bool data_intact() const {
    for (int i = 0; i < 4; ++i) {
      std::error_code ec;
      if (!fs::is_regular_file(data() / ("f" + std::to_string(i)), ec)) return false;
    }
    return node_test::read_text(data() / "f3") == "user's 3";
  }

  // Until the area holds nothing but `keep` (bounded).
  void expect_only_left(const std::vector<fs::path>& keep) {
    auto settled = node_test::run_async(
        node_test::holds_within([&] { return entries(area()) == keep; }, std::chrono::seconds(20)));
    ASSERT_TRUE(settled);
    EXPECT_TRUE(*settled) << "the old tree is still beside the new one";
  }

  node_test::BindMounts mounts_{dir_.path()};
};

// Counts ticks of a short timer on the executor until `stop` is set.
asio::awaitable<void> tick(std::shared_ptr<std::atomic<int>> ticks, std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->load()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++*ticks;
  }
}

TEST_F(TreeRemovalTest, TheExecutorRunsOnWhileALargeTreeIsRemoved) {
  make_tree(tree(), 20, 200);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  int while_removing = -1;
  auto body = [&]() -> Awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, tick(ticks, stop), asio::detached);
    TreeRemoval removal(tree());
    const int before = ticks->load();
    co_await removal.remove();
    while_removing = ticks->load() - before;
    *stop = true;
  };
  ASSERT_TRUE(node_test::run_async(body(), 60s));
  // Four thousand files take many milliseconds to remove: an executor that did it itself never ticks.
  EXPECT_GT(while_removing, 0);
  EXPECT_TRUE(entries(area()).empty()) << "gone, with whatever it was moved to, once the removal is awaited";
}

TEST_F(TreeRemovalTest, TheNameIsFreeAtOnceForTheNextRunOfTheSameId) {
  enum class Way { dropped, abandoned };
  for (const Way way : {Way::dropped, Way::abandoned}) {
    SCOPED_TRACE(way == Way::dropped ? "dropped unawaited" : "awaited, then abandoned with its executor");
    make_tree(tree(), 20, 200);
    if (way == Way::dropped) {
      const TreeRemoval dropped(tree());
    } else {
      asio::io_context ctx;
      auto removal = std::make_shared<TreeRemoval>(tree());
      auto removing = [](std::shared_ptr<TreeRemoval> r) -> Awaitable<void> { co_await r->remove(); };
      asio::co_spawn(ctx, removing(removal), asio::detached);
      ctx.poll();  // started and waiting for the pool; then its executor goes
    }
    // The relay sends the same id again: its run makes the same directory and its inputs.
    EXPECT_FALSE(fs::exists(tree())) << "the old tree still holds the name";
    fs::create_directories(tree() / "input-groups");
    node_test::write_text(tree() / "input-groups" / "a.png", "new input");
    node_test::write_text(tree() / "request.json", "{}");
    expect_only_left({tree()});
    EXPECT_EQ(node_test::read_text(tree() / "input-groups" / "a.png"), "new input");
    EXPECT_EQ(node_test::read_text(tree() / "request.json"), "{}");
    fs::remove_all(tree());
  }
}

TEST_F(TreeRemovalTest, NothingThereOrNothingHeldIsNoError) {
  fs::create_directories(area());
  auto body = [&]() -> Awaitable<void> {
    TreeRemoval never_made(tree());
    co_await never_made.remove();
    co_await never_made.remove();
    TreeRemoval nothing(std::nullopt);
    co_await nothing.remove();
  };
  ASSERT_TRUE(node_test::run_async(body()));
  { const TreeRemoval dropped(area() / "missing"); }
  EXPECT_TRUE(entries(area()).empty());
}

enum class Way { awaited, dropped, swept };

const char* way_name(Way way) {
  return way == Way::awaited ? "awaited" : way == Way::dropped ? "dropped unawaited" : "swept at a start";
}

// What a sweep reported, from the blocking pool.
class Reports {
 public:
  TreeLeft taker() {
    return [this](const Error& left) {
      const std::lock_guard lock(mutex_);
      said_.push_back(left.message());
    };
  }
  // Once the pool has done all it was given.
  std::vector<std::string> settled() {
    EXPECT_TRUE(async::wait_for_blocking_pool(20s));
    const std::lock_guard lock(mutex_);
    return said_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> said_;
};

void remove_by(Way way, const fs::path& tree, Reports& reports) {
  if (way == Way::swept) {
    sweep_leftover_trees(tree.parent_path(), reports.taker());
  } else if (way == Way::dropped) {
    const TreeRemoval dropped(tree);
  } else {
    auto body = [&]() -> Awaitable<void> {
      TreeRemoval removal(tree);
      co_await removal.remove();
    };
    ASSERT_TRUE(node_test::run_async(body()));
  }
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start).find(part) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// A tree with another file system mounted inside it (a run that mounted its inputs, then was killed),
// and links to what lies outside it: the removal takes the tree's own files and the links themselves,
// and leaves the mount point with everything under it, with one warning naming it.
TEST_F(TreeRemovalTest, AMountInsideATreeAndWhatItsLinksPointToStay) {
  for (const Way way : {Way::awaited, Way::dropped, Way::swept}) {
    SCOPED_TRACE(way_name(way));
    make_data();
    fs::create_directories(dir_ / "outside");
    node_test::write_text(dir_ / "outside" / "keep", "not ours");
    make_tree(tree(), 3, 20);
    fs::create_directories(tree() / "run" / "mnt");
    if (!mounts_.mount(data(), tree() / "run" / "mnt")) GTEST_SKIP() << "bind mounts need root";
    fs::create_directory_symlink(dir_ / "outside", tree() / "dir-link");
    fs::create_symlink(dir_ / "outside" / "keep", tree() / "file-link");

    ::testing::internal::CaptureStderr();
    Reports reports;
    remove_by(way, tree(), reports);
    // Once the walk is through: nothing left of the tree but the way to the mount point.
    const auto walked = [&] {
      const std::vector<fs::path> trees = node_test::names_in(area());
      return trees.size() == 1 && node_test::names_in(area() / trees[0]) == std::vector<fs::path>{"run"} &&
             node_test::names_in(area() / trees[0] / "run") == std::vector<fs::path>{"mnt"};
    };
    auto settled = node_test::run_async(node_test::holds_within(walked, 20s));
    const std::vector<std::string> reported = reports.settled();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(settled && *settled) << ::testing::PrintToString(node_test::names_in(area()));
    EXPECT_TRUE(data_intact()) << "the mounted files were removed";
    EXPECT_EQ(node_test::read_text(dir_ / "outside" / "keep"), "not ours");
    // Said once, naming the tree and its mount point: to the sweep's caller, else on standard error.
    const std::vector<fs::path> trees = node_test::names_in(area());
    ASSERT_EQ(trees.size(), 1u);
    const fs::path left = area() / trees[0];
    const std::string expected = "cannot remove all of " + left.string() + ": another file system is mounted at " +
                                 (left / "run" / "mnt").string();
    if (way == Way::swept) {
      EXPECT_EQ(reported, std::vector<std::string>{expected});
      EXPECT_EQ(lines_with(said, left.string()), 0u) << said;
    } else {
      EXPECT_EQ(lines_with(said, "ostrel-node: warning: " + expected), 1u) << said;
      EXPECT_EQ(lines_with(said, left.string()), 1u) << said;
    }
    mounts_.detach_all();
    fs::remove_all(area());
  }
}

// A workspace that is itself a mount point cannot be moved aside; it is left where it stands, and
// nothing in it is removed.
TEST_F(TreeRemovalTest, ATreeThatIsItselfAMountPointIsLeftInPlace) {
  for (const Way way : {Way::awaited, Way::dropped, Way::swept}) {
    SCOPED_TRACE(way_name(way));
    make_data();
    fs::create_directories(tree());
    if (!mounts_.mount(data(), tree())) GTEST_SKIP() << "bind mounts need root";
    ::testing::internal::CaptureStderr();
    Reports reports;
    remove_by(way, tree(), reports);
    const std::vector<std::string> reported = reports.settled();
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string expected =
        "cannot remove all of " + tree().string() + ": another file system is mounted at " + tree().string();
    if (way == Way::swept) {
      EXPECT_EQ(reported, std::vector<std::string>{expected});
      EXPECT_EQ(lines_with(said, tree().string()), 0u) << said;
    } else {
      EXPECT_EQ(lines_with(said, "ostrel-node: warning: " + expected), 1u) << said;
      EXPECT_EQ(lines_with(said, tree().string()), 1u) << said;
    }
    EXPECT_EQ(node_test::names_in(area()), std::vector<fs::path>{"t1"});
    EXPECT_TRUE(data_intact()) << "the mounted files were removed";
    mounts_.detach_all();
    fs::remove_all(area());
  }
}

// A tree with another file system mounted deep inside, deeper than the walk keeps open: the levels
// closed on the way down are read again on the way up, and what stays in them (the way to the mount
// point) is passed over rather than tried again; their own files and links go, whatever lies beside
// the mount point.
TEST_F(TreeRemovalTest, ADeepTreeIsEmptiedAroundAMountDeepInside) {
  struct Case {
    int depth;
    int mount_at;
  };
  for (const Case c : {Case{3, 2}, Case{40, 30}, Case{40, 0}}) {
    SCOPED_TRACE("mounted at level " + std::to_string(c.mount_at) + " of " + std::to_string(c.depth));
    make_data();
    fs::create_directories(dir_ / "outside");
    node_test::write_text(dir_ / "outside" / "keep", "not ours");
    std::vector<fs::path> levels{tree()};
    for (int level = 1; level < c.depth; ++level) levels.push_back(levels.back() / ("l" + std::to_string(level)));
    fs::create_directories(levels.back());
    for (const fs::path& level : levels) {
      node_test::write_text(level / "f", "own");
      fs::create_directory_symlink(dir_ / "outside", level / "a-link");
      fs::create_directories(level / "z-after" / "inner");
      node_test::write_text(level / "z-after" / "inner" / "g", "own");
    }
    const fs::path point = levels[c.mount_at] / "mnt";
    fs::create_directories(point);
    if (!mounts_.mount(data(), point)) GTEST_SKIP() << "bind mounts need root";

    const Status removed = remove_tree(tree());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "another file system is mounted at " + point.string());
    for (int level = 0; level < c.mount_at; ++level) {
      EXPECT_EQ(node_test::names_in(levels[level]), std::vector<fs::path>{levels[level + 1].filename()}) << level;
    }
    EXPECT_EQ(node_test::names_in(levels[c.mount_at]), std::vector<fs::path>{"mnt"});
    EXPECT_TRUE(data_intact()) << "the mounted files were removed";
    EXPECT_EQ(node_test::read_text(dir_ / "outside" / "keep"), "not ours");
    mounts_.detach_all();
    fs::remove_all(area());
    fs::remove_all(dir_ / "outside");
  }
}

// Every file below `dir`, by its path relative to it.
std::set<fs::path> files_below(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir));
  }
  return out;
}

// A level moved out of the tree while the walk is inside it (a person or a backup tool rescuing it,
// perhaps leaving a link to it in its place): the walk stops within a batch of the move, naming the
// level, and keeps every other file the level held when it went. The move comes just after a batch's
// look, so a whole batch may go before the next one sees it.
TEST_F(TreeRemovalTest, ALevelMovedOutOfTheTreeDuringTheRemovalKeepsItsFiles) {
  struct Case {
    const char* name;
    int depth;    // levels, the tree itself the first
    int moved;    // the level moved out
    int walk_at;  // the level the walk is in when it goes, at or below it
    bool link;    // a link to its new place is put where it was
  };
  const Case cases[] = {
      {"at the top", 6, 1, 1, false},
      {"at the top, a link in its place", 6, 1, 1, true},
      {"in the middle of the walk", 6, 2, 4, false},
      {"in the middle of the walk, a link in its place", 6, 2, 4, true},
      {"at the bottom", 6, 5, 5, false},
      {"at the bottom, a link in its place", 6, 5, 5, true},
      {"far above the levels the walk holds open", 40, 3, 35, false},
      {"far above the levels the walk holds open, a link in its place", 40, 3, 35, true},
  };
  constexpr std::size_t kBatch = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> levels{tree()};
    for (int level = 1; level < c.depth; ++level) levels.push_back(levels.back() / ("l" + std::to_string(level)));
    fs::create_directories(levels.back());
    // The walk's level holds enough that a batch starts in it with more than a batch still to go there.
    for (int level = 0; level < c.depth; ++level) {
      const int files = level == c.walk_at ? 450 : 20;
      for (int f = 0; f < files; ++f) node_test::write_text(levels[level] / ("f" + std::to_string(f)), "own");
    }
    const fs::path rescued = dir_ / "rescued";
    std::set<fs::path> at_the_move;
    bool moved = false;
    const detail::BeforeBatch move = [&](const fs::path& level) {
      if (moved || level != levels[c.walk_at]) return;
      moved = true;
      at_the_move = files_below(levels[c.moved]);
      fs::rename(levels[c.moved], rescued);
      if (c.link) fs::create_directory_symlink(rescued, levels[c.moved]);
    };

    const Status removed = detail::remove_tree(tree(), move);
    ASSERT_TRUE(moved) << "no batch started in " << levels[c.walk_at];
    EXPECT_EQ(removed ? std::string("removed") : removed.error().message(),
              "cannot remove " + levels[c.moved].string() + ": it was moved during the removal");
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(rescued)));
    const std::set<fs::path> kept = files_below(rescued);
    std::size_t lost = 0;
    for (const fs::path& file : at_the_move) lost += kept.count(file) == 0 ? 1 : 0;
    EXPECT_LE(lost, kBatch) << "of " << at_the_move.size() << " files";
    if (c.link) EXPECT_TRUE(fs::is_symlink(levels[c.moved])) << "the walk went on past the moved level";
    fs::remove_all(area());
    fs::remove_all(rescued);
  }
}

// A tree whose directories the user made read-only, removed as that user (root writes into any
// directory, so nothing read-only would stand in its way): "" when it went whole.
std::string remove_read_only_tree(const fs::path& dir) {
  const fs::path tree = dir / "t1";
  struct Entry {
    const char* path;
    mode_t mode;  // 0: a file, left writable
  };
  // Made in this order, their modes set in the reverse one.
  const Entry entries[] = {
      {"", 0555},                    // the tree itself
      {"read-only", 0555},           //
      {"read-only/f", 0},            //
      {"read-only/file", 0},         //
      {"read-only/inner", 0500},     // no write for anyone
      {"read-only/inner/g", 0},      //
      {"no-search", 0444},           // read, but no way in
      {"no-search/h", 0},            //
      {"open/deeper", 0555},         // below a directory that stays writable
      {"open/deeper/i", 0},          //
  };
  for (const Entry& e : entries) {
    const fs::path at = tree / e.path;
    std::error_code ec;
    if (e.mode == 0) {
      node_test::write_text(at, "own");
    } else {
      fs::create_directories(at, ec);
    }
    if (ec) return "cannot make " + at.string() + ": " + ec.message();
  }
  if (::chmod((tree / "read-only" / "file").c_str(), 0444) != 0) return "cannot chmod a file";
  for (auto e = std::rbegin(entries); e != std::rend(entries); ++e) {
    if (e->mode != 0 && ::chmod((tree / e->path).c_str(), e->mode) != 0) return std::string("cannot chmod ") + e->path;
  }
  const Status removed = remove_tree(tree);
  std::string problems;
  if (!removed) problems += "removal failed: " + removed.error().message() + "\n";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(tree, ec))) problems += "the tree is still there\n";
  return problems;
}

TEST(TreeRemovalAsAUser, ReadOnlyDirectoriesOfTheUsersOwnAreMadeWritableAndEmptied) {
  const node_test::TempDir dir;
  node_test::check_as_a_user(dir.path(), [&] { EXPECT_EQ(remove_read_only_tree(dir.path()), ""); });
}

}  // namespace
}  // namespace node_lib::platform
