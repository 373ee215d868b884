// Readers of what a graph job takes from outside: the relay's upload status and the declared bundle
// paths. Every input either reads or is refused, and what is accepted keeps the rules the node relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/artifact_upload.hpp"
#include "graph/bundle.hpp"
#include "graph/file_identity.hpp"

namespace {

using namespace node_lib;

void check_status(std::string_view text) { (void)graph::decode_artifact_upload_status(text); }

// First byte splits the input into a path and a digest.
void check_bundle_path(std::string_view text) {
  if (text.empty()) return;
  const std::size_t cut = static_cast<unsigned char>(text[0]) % text.size();
  const std::string_view rest = text.substr(1);
  const std::string_view path = rest.substr(0, std::min(cut, rest.size()));
  const std::string_view digest = rest.substr(std::min(cut, rest.size()));
  auto accepted = graph::validate_bundle_path(path, digest);
  if (!accepted) return;
  if (!graph::is_sha256_hex(digest) || accepted->is_absolute()) __builtin_trap();
  if (path.find("..") != std::string_view::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_status(text);
  check_bundle_path(text);
  return 0;
}
