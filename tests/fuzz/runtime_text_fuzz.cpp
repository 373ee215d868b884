// Readers of what the runtime prints: version lines, status documents, model tables, pull preflight
// reports and diagnostics, and the UTF-8 and version helpers under them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/model_plan.hpp"
#include "runtime/runtime_binary.hpp"
#include "support/semver.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Output out;
  out.stdout_data = std::string(text);
  (void)runtime_binary::version_text(out);
  (void)runtime_binary::status_features(text);
  (void)runtime_binary::recognizes_legacy_model_list(text);
  (void)model_plan::preflight_installed(text, "m");
  const std::string d = model_plan::diagnostic(text, text.substr(0, size / 2), "fallback");
  if (d.size() > 4 * model_plan::kDiagnosticLimit) __builtin_trap();
  const std::string lossy = text::utf8_lossy(text);
  if (!text::is_valid_utf8(lossy)) __builtin_trap();
  if (text::is_valid_utf8(text) && lossy != text) __builtin_trap();
  if (auto a = semver::parse(text)) {
    if (semver::compare(*a, *a) != 0) __builtin_trap();
  }
  return 0;
}
