// UTC time and RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now_utc();

// Seconds since the Unix epoch.
int64_t unix_seconds(TimePoint t);

// "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00", the fraction with 0, 3, 6 or 9 digits: the fewest that
// represent the instant exactly.
std::string format_rfc3339(TimePoint t);

// An RFC 3339 date-time with a "Z" or numeric offset; the instant it names, or nothing.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

}  // namespace node_lib::time
