#include "support/queue.hpp"

#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <string>

namespace node_lib::async {
namespace {

Awaitable<void> receive_all_then_end() {
  auto [tx, rx] = make_unbounded_queue<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2.send("b"));
  tx.reset();
  tx2.reset();
  auto a = co_await rx.receive();
  auto b = co_await rx.receive();
  auto end = co_await rx.receive();
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, "b");
  EXPECT_FALSE(end.has_value());
}

TEST(UnboundedQueue, DeliversBufferedItemsThenEndsWhenLastSenderIsGone) {
  EXPECT_TRUE(node_test::run_async(receive_all_then_end()));
}

}  // namespace
}  // namespace node_lib::async
