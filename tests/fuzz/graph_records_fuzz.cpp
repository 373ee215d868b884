// Readers of what a graph job takes from outside: the relay's upload status, the declared bundle
// paths, and the custody rules over worker JSON (reports, events). Every input either reads or is refused, and what is accepted keeps the rules the node relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/artifact_upload.hpp"
#include "graph/bundle.hpp"
#include "graph/file_identity.hpp"
#include "graph/graph_custody.hpp"
#include "support/json_untyped.hpp"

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

// Whatever the worker wrote, the event sent on holds only the four or five sanitised members, and a
// report judged safe is an object.
void check_custody(std::string_view text) {
  (void)graph_custody::report_bytes(text);
  auto value = json::parse_untyped(text);
  if (!value) return;
  if (graph_custody::safe_value(*value, "report", 0) && text.size() <= graph_custody::kPrivateOutputLimit &&
      value->is_object() && !graph_custody::report_bytes(text)) {
    __builtin_trap();
  }
  const auto event = graph_custody::event(*value);
  if (event.size() < 4 || event.size() > 5 || event["type"] != "progress") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_status(text);
  check_bundle_path(text);
  check_custody(text);
  return 0;
}
