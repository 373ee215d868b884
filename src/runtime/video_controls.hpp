// The video preflight: the runtime checks a video job without generating anything and answers with
// a JSON report on its standard output; generation may start only when the report says "ok" with
// no warnings and only notes and estimates among its diagnostics.
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel::video_controls {

using async::Awaitable;

// The largest report read, in bytes.
inline constexpr std::size_t kReportLimit = 1024 * 1024;

// Runs `executable` with the job's video arguments followed by "--preflight" and "--json" (placed
// before the "--" that ends the options, when the arguments hold one), in a
// process group of its own (standard error discarded), and validates its report. Fails with the
// start's system text, a pipe's or the wait's text, "VIDEO_PREFLIGHT_INVALID: ..." for a report
// over the limit or not JSON, "VIDEO_PREFLIGHT_BLOCKED: ..." for a failing exit or a report that
// does not clear the job. Any failure, and dropping the call, kills the child's whole group.
Awaitable<Status> run_preflight(std::string executable, std::vector<std::string> video_args);

// Accepts a report (the whole standard output) that clears the job; the error text otherwise.
Status validate_report(std::string_view report);

}  // namespace node_lib::ostrel::video_controls
