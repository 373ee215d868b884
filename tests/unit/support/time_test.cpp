/*
 * Checks RFC 3339 formatting and parsing against fixed instants, including the round trip from
 * parsed time to text and back. Text that is malformed, or names a time that cannot be held, must
 * give an empty result.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

namespace node_lib {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Rfc3339, FormatUsesFewestExactFractionDigits) {
  const time::TimePoint base{seconds(1'700'000'000)};
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  // Fraction digits come in groups of three, as many as the value needs: half a second prints as
  // .500 and a single nanosecond takes all nine.
  const Case cases[] = {
      {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
      {nanoseconds(500'000'000), "2023-11-14T22:13:20.500+00:00"},
      {nanoseconds(123'456'000), "2023-11-14T22:13:20.123456+00:00"},
      {nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(time::format_rfc3339(base + c.extra), c.text);
  EXPECT_EQ(time::format_rfc3339(time::TimePoint{}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ParseOffsetsNameTheSameInstant) {
  auto z = time::parse_rfc3339("2024-02-29T12:00:00Z");
  auto plus = time::parse_rfc3339("2024-02-29T13:00:00+01:00");
  // 07:00:00.25 at five hours behind UTC is 12:00:00.25 UTC, a quarter second after the first
  // time.
  auto frac = time::parse_rfc3339("2024-02-29T07:00:00.25-05:00");
  ASSERT_TRUE(z && plus && frac);
  EXPECT_EQ(time::unix_seconds(*z), 1709208000);
  EXPECT_EQ(*z, *plus);
  EXPECT_EQ(*frac, *z + std::chrono::milliseconds(250));
  auto round_trip = time::parse_rfc3339(time::format_rfc3339(*frac));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(*round_trip, *frac);
}

TEST(Rfc3339, ParseRefusesMalformedText) {
  // The last two are well formed, but a 64-bit count of nanoseconds from 1970 reaches only from
  // about 1677 to 2262.
  const char* refused[] = {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z",
                           "2024-01-01T00:00:00", "2024-01-01 00:00Z", "2024-01-01T00:00:00.Z",
                           "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zjunk", "yesterday",
                           "1220-02-29T13:00:00.25+01:00", "9999-12-31T23:59:59Z"};
  for (const char* text : refused) EXPECT_FALSE(time::parse_rfc3339(text)) << text;
}

}  // namespace
}  // namespace node_lib
