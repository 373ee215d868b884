// Parsers of what system tools and kernel files print: the node reads them from programs it does
// not control.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/hardware.hpp"
#include "platform/system/system_tools.hpp"
#include "support/plain_text.hpp"

namespace hw = node_lib::hardware;
namespace lf = node_lib::platform::linux_files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hw::parse_vm_stat(text);
  (void)hw::parse_low_power_mode(text);
  if (auto b = hw::parse_battery_percent(text); b && !std::isfinite(*b)) __builtin_trap();
  (void)hw::parse_nvidia_telemetry(text);
  for (const auto& gpu : hw::parse_nvidia_inventory(text)) {
    if (gpu.name.find('\n') != std::string::npos) __builtin_trap();  // one record per line
  }
  if (auto load = hw::parse_load_average(text)) {
    const auto p = hw::load_percent(*load, 3);
    if (!p || *p < 0.0 || *p > 100.0) __builtin_trap();
  }
  (void)lf::parse_cpu_model(text);
  (void)lf::parse_meminfo(text, "MemTotal");
  (void)lf::parse_os_release(text);
  std::size_t words = 0;
  for (const auto w : node_lib::text::split_whitespace(text)) words += w.empty() ? 1000 : 1;
  if (words > size) __builtin_trap();  // never an empty word
  return 0;
}
