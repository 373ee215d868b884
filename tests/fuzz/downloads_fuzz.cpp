// The container checks of downloaded inputs: the first bytes come from any server a request names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/downloads.hpp"

namespace os = node_lib::ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes pick the byte counts, the rest is the payload's start.
  std::uint64_t actual = 0;
  if (size >= 8) {
    std::memcpy(&actual, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view prefix(reinterpret_cast<const char*>(data), std::min<size_t>(size, os::kPrefixBytes));
  (void)os::sniff_asr_audio_container(prefix, actual);
  (void)os::sniff_ocr_image_container(prefix);

  os::PayloadFacts facts;
  facts.status = 200 + static_cast<unsigned>(actual % 100);
  facts.content_type = "unknown";
  facts.actual_bytes = actual;
  if (actual & 1) facts.declared_length = actual;
  facts.prefix = std::string(prefix);
  auto audio = os::check_asr_payload(facts);
  if (!audio && audio.error().message().find("prefix16=") == std::string::npos &&
      audio.error().message().find("unknown container") != std::string::npos) {
    __builtin_trap();  // an unknown audio container always carries the diagnostic suffix
  }
  (void)os::check_ocr_payload(facts);
  const std::string suffix = os::diagnostic_suffix(facts);
  if (suffix.size() - suffix.rfind("prefix16=") - 9 != 2 * prefix.size()) __builtin_trap();
  return 0;
}
