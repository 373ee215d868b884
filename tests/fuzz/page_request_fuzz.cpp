// What the page may hand the shell: request paths of the page scheme and URLs for the opener.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "window/page_scheme.hpp"
#include "window/url_scope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib::window;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto r = serve_page(bytes);
  if (r.status != 200 && r.status != 404) __builtin_trap();
  if (r.headers.empty() || r.headers.front().first != "Content-Security-Policy") __builtin_trap();
  if (r.status == 404 && r.body != "not found") __builtin_trap();

  const bool allowed = opener_allows(bytes);
  if (allowed) {
    // Anything let through names one of the four schemes, in some letter case.
    std::string scheme(bytes.substr(0, bytes.find(':')));
    for (auto& c : scheme) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (scheme != "mailto" && scheme != "tel" && scheme != "http" && scheme != "https") __builtin_trap();
  }
  return 0;
}
