/*
 * Checks that a result holds either a value or an error, and that adding context wraps an error so
 * that the newest message is outermost and the earlier one becomes its cause.
 */
#include "support/result.hpp"

#include <gtest/gtest.h>

namespace node_lib {
namespace {

Result<int> parse_port(int v) {
  if (v < 0) return Error("negative port");
  return v;
}

TEST(Result, ValueAndErrorAndOutermostContext) {
  auto good = parse_port(8080);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8080);

  auto bad = parse_port(-1).context("invalid relay URL");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid relay URL");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "negative port");
  EXPECT_EQ(bad.error().chain(), "invalid relay URL: negative port");

  Status s = Error("boom");
  EXPECT_FALSE(s.ok());
  // A default-made Status means success.
  EXPECT_TRUE(Status{}.ok());
  EXPECT_EQ(std::move(s).context("outer").error().message(), "outer");
}

}  // namespace
}  // namespace node_lib
