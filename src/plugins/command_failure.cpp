/*
 * Picks the text that explains a failed command, decoding and trimming each stream so that
 * standard error holding only white space yields to standard output.
 */
#include "plugins/command_failure.hpp"

#include "support/trim.hpp"
#include "support/utf8.hpp"

namespace node_lib::plugins {

namespace {
std::string trimmed_text(const std::string& bytes) { return std::string(text::trim_unicode(text::utf8_lossy(bytes))); }
}  // namespace

std::string command_failure_detail(const platform::Output& output) {
  std::string detail = trimmed_text(output.stderr_data);
  if (detail.empty()) detail = trimmed_text(output.stdout_data);
  return detail;
}

}  // namespace node_lib::plugins
