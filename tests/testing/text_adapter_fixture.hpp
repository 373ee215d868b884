// Local text adapters on disk for tests: manifests that declare files with their digests, installed
// in a directory named by the manifest's digest.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace node_test {

struct AdapterFile {
  std::string path;  // as declared, and where it is written inside the adapter directory
  std::string role;
  std::string content;
};

// {"base_model_alias":B,"files":[{"path":..,"role":..,"sha256":<digest of content>}...]} followed by
// `extra_members` (",\"key\":value..." text) before the closing brace.
std::string adapter_manifest(std::string_view base_model, const std::vector<AdapterFile>& files,
                             std::string_view extra_members = "");

// Writes `files` and "manifest.json" holding `manifest` into root/<sha256 of manifest>; returns
// that digest. Parent directories of the files are created.
std::string install_adapter(const std::filesystem::path& root, std::string_view manifest,
                            const std::vector<AdapterFile>& files);

// The usual adapter: one weights file "adapter.safetensors" for `base_model`.
std::string install_weights_adapter(const std::filesystem::path& root, std::string_view base_model,
                                    std::string_view weights = "weights");

}  // namespace node_test
