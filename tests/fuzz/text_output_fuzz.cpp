// Chat and embedding text handling: the embedding output reader, the adapter manifest reader, the chat
// transcript and the float texts of the command line. Every input fails cleanly or gives a result
// that keeps the readers' promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/text.hpp"
#include "runtime/text_adapters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto out = ostrel::parse_embed_output(text, "m"); out.ok()) {
    if (!out->model || !out->dimensions || *out->dimensions == 0 || out->data.empty()) __builtin_trap();
    for (const auto& row : out->data)
      if (row.embedding.size() != *out->dimensions) __builtin_trap();
  }

  if (auto manifest = ostrel::decode_adapter_manifest(text); manifest.ok()) {
    for (const auto& f : manifest->files)
      if (ostrel::is_sha256_digest(f.sha256) && f.sha256.size() != 64) __builtin_trap();
  }

  // The first half as a role, the rest as content and image; no adapter, so nothing touches a file.
  protocol::ChatRequest request;
  request.messages.push_back({std::string(text.substr(0, size / 2)), std::string(text.substr(size / 2)),
                              std::string(text.substr(size / 3))});
  request.requires_json = (size % 2) == 0;
  if (auto args = ostrel::build_chat_args(request, env::Env()); args.ok()) {
    if (args->size() < 5 || (*args)[2] != "--prompt" || (*args)[3].empty()) __builtin_trap();
  }

  if (size >= sizeof(float)) {
    float value = 0;
    std::memcpy(&value, data, sizeof value);
    const std::string written = ostrel::float_text(value);
    if (written.find('e') != std::string::npos) __builtin_trap();
    if (std::isfinite(value) && std::strtof(written.c_str(), nullptr) != value) __builtin_trap();
  }
  return 0;
}
