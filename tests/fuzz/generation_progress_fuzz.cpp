// Readers of what a generation child prints: progress lines on standard error (scanned whole and
// in two pieces, which must agree), the standard-error tail, and the video preflight report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/generation_runner.hpp"
#include "runtime/video_controls.hpp"
#include "support/utf8.hpp"

namespace {

using node_lib::ostrel::JobProgressUpdate;
using node_lib::ostrel::ProgressLineScanner;

// Each call starts a fresh scanner, so a line cut between chunks can only be joined through state
// the scanner keeps from one push_chunk to the next.
std::vector<JobProgressUpdate> scan(const std::vector<std::string_view>& chunks) {
  ProgressLineScanner scanner;
  std::vector<JobProgressUpdate> seen;
  const ProgressLineScanner::Callback keep = [&seen](const JobProgressUpdate& u) { seen.push_back(u); };
  for (auto chunk : chunks) scanner.push_chunk(chunk, keep);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = ostrel::denoising_update_for_line(text)) {
    // A step equal to the total is fine: 4 of 4 passes, 5 of 4 traps.
    if (u->total_steps == 0 || u->step > u->total_steps) __builtin_trap();
  }
  (void)ostrel::parse_progress_json_event(text);
  // The first byte picks the cut yet stays part of the text. Modulo size + 1 lets either piece be
  // empty: with 4 bytes and a first byte of 7, 7 % 5 cuts after 2.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const auto whole = scan({text});
  const auto pieces = scan({text.substr(0, cut), text.substr(cut)});
  if (whole != pieces) __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].total_steps == 0 || whole[i].step > whole[i].total_steps) __builtin_trap();
    // Only neighbours are compared, so an update may return after a different one.
    if (i > 0 && whole[i] == whole[i - 1]) __builtin_trap();
  }
  ostrel::StderrTail tail;
  tail.push(text.substr(0, cut));
  tail.push(text.substr(cut));
  const std::string kept = tail.text();
  // The cut or the raw input may break a multi-byte character, yet the kept text must be valid
  // UTF-8.
  if (!text::is_valid_utf8(kept)) __builtin_trap();
  (void)ostrel::video_controls::validate_report(text);
  return 0;
}
