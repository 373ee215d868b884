/*
 * Builds adapter manifests and lays adapters out on disk. Each file's digest goes into the
 * manifest and the manifest's digest names the directory, so changed content in a matching
 * manifest also means another directory.
 */
#include "testing/text_adapter_fixture.hpp"

#include "support/json_write.hpp"
#include "support/sha256.hpp"
#include "testing/temp_dir.hpp"

namespace node_test {

namespace fs = std::filesystem;

std::string adapter_manifest(std::string_view base_model, const std::vector<AdapterFile>& files,
                             std::string_view extra_members) {
  std::string out = "{\"base_model_alias\":";
  node_lib::json::append_string(out, base_model);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"path\":";
    node_lib::json::append_string(out, files[i].path);
    out += ",\"role\":";
    node_lib::json::append_string(out, files[i].role);
    out += ",\"sha256\":\"" + node_lib::sha256_hex(files[i].content) + "\"}";
  }
  out += "]";
  // Inserted as it stands, so it must bring its own leading comma: ",\"n\":1" ends the manifest
  // with ],"n":1}.
  out += extra_members;
  out += "}";
  return out;
}

// The manifest is not compared with `files`, so a test can install content that its manifest does
// not match.
std::string install_adapter(const fs::path& root, std::string_view manifest, const std::vector<AdapterFile>& files) {
  const std::string digest = node_lib::sha256_hex(manifest);
  const fs::path dir = root / digest;
  fs::create_directories(dir);
  for (const AdapterFile& f : files) {
    const fs::path p = dir / f.path;
    // A declared path may have directories of its own: "sub/a" needs dir/sub first.
    fs::create_directories(p.parent_path());
    write_text(p, f.content);
  }
  write_text(dir / "manifest.json", manifest);
  return digest;
}

std::string install_weights_adapter(const fs::path& root, std::string_view base_model, std::string_view weights) {
  const std::vector<AdapterFile> files{{"adapter.safetensors", "weights", std::string(weights)}};
  return install_adapter(root, adapter_manifest(base_model, files), files);
}

}  // namespace node_test
