// Local text adapters: low-rank weight files that an outside party installs under the adapter root
// (OSTREL_ADAPTER_ROOT), one directory per adapter named by the SHA-256 of its "manifest.json". The
// node never changes them; it only verifies them, from scratch on every use: the manifest against
// its directory name, then every declared file and the weights file against their digests. No file
// may be a symbolic link, and none may resolve outside its own adapter directory.
//
// Everything here but `text_adapter_capabilities` is blocking file work (whole files are hashed):
// call it on the blocking pool, never on the node executor.
#pragma once

#include "protocol/inventory.hpp"
#include "protocol/requests.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

using async::Awaitable;

// The variable naming the adapter root.
inline constexpr std::string_view kAdapterRootVariable = "OSTREL_ADAPTER_ROOT";
// Reads per digest.
inline constexpr std::size_t kDigestReadSize = 1048576;

struct LocalAdapterFile {
  std::string path;  // relative to the adapter directory
  std::string role;  // "weights" marks the weights file
  std::string sha256;
  friend bool operator==(const LocalAdapterFile&, const LocalAdapterFile&) = default;
};

struct LocalAdapterManifest {
  std::string base_model_alias;  // "base_model_alias", or "base_model_id" in its place
  std::vector<LocalAdapterFile> files;
  std::optional<std::string> weights_file;    // used when no file has the role "weights"
  std::optional<std::string> weights_sha256;  // paired with weights_file
  friend bool operator==(const LocalAdapterManifest&, const LocalAdapterManifest&) = default;
};

struct VerifiedAdapterManifest {
  LocalAdapterManifest manifest;
  std::filesystem::path adapter_dir;  // the root joined with the digest
};

// The adapter root: the variable's value as a path, unchanged (also when empty); nothing when unset.
std::optional<std::filesystem::path> adapter_root(const env::Env& env);

// Exactly 64 characters, each one of 0-9 and a-f.
bool is_sha256_digest(std::string_view text);

// Reads a manifest's JSON text; unknown keys are ignored. Errors are the JSON reader's texts, with
// their position.
Result<LocalAdapterManifest> decode_adapter_manifest(std::string_view text);

// Verifies the adapter named `digest` under `root`: a well-formed digest, a real directory, a
// confined regular "manifest.json" whose SHA-256 is the digest, and every declared file's digest.
Result<VerifiedAdapterManifest> read_adapter_manifest_from_root(const std::filesystem::path& root,
                                                                std::string_view digest);

// Verifies the referenced adapter as above, its base model, and its weights file; returns the
// weights file's path (the adapter directory joined with the declared path, not canonicalised).
Result<std::filesystem::path> resolve_text_adapter_from_root(const std::filesystem::path& root,
                                                             const protocol::TextAdapterReference& reference);

// `adapter_dir` joined with `declared`, refused unless `declared` is a relative path of plain names
// (a "." inside it is dropped) that names a confined regular file.
Result<std::filesystem::path> declared_adapter_path(const std::filesystem::path& adapter_dir,
                                                    std::string_view declared);

// `file` must be a regular file itself (not a symbolic link) whose canonical path lies within
// `dir`'s canonical path.
Status require_confined_regular_file(const std::filesystem::path& dir, const std::filesystem::path& file);

// The file's SHA-256 as 64 lowercase hexadecimal digits, read in pieces of kDigestReadSize into one
// buffer; the system's error text when it cannot be opened or read.
Result<std::string> file_sha256(const std::filesystem::path& path);

// Every adapter under `root` that verifies and resolves with its own base model, ascending by digest
// (byte-wise); an unlistable root and every failing entry are left out silently.
std::vector<protocol::TextAdapterCapability> list_text_adapters(const std::filesystem::path& root);

// The same for the root `env` names, on the blocking pool; empty when the variable is unset. Never fails.
Awaitable<std::vector<protocol::TextAdapterCapability>> text_adapter_capabilities(env::Env env);

}  // namespace node_lib::ostrel
