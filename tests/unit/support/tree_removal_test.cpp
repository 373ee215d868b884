// Removing work trees on real files: a large tree leaves the executor free while it goes, and its
// name is free at once for new work of the same id, whether the removal is awaited, abandoned or
// dropped.
#include "support/tree_removal.hpp"

#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace node_lib::async {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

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

  // Until the area holds nothing but `keep` (bounded).
  void expect_only_left(const std::vector<fs::path>& keep) {
    auto settled = node_test::run_async(
        node_test::holds_within([&] { return entries(area()) == keep; }, std::chrono::seconds(20)));
    ASSERT_TRUE(settled);
    EXPECT_TRUE(*settled) << "the old tree is still beside the new one";
  }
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

}  // namespace
}  // namespace node_lib::async
