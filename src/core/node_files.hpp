// The configuration directory's three files: the settings ("node-config.json"), the saved sign-in
// ("auth.json") and the device identifier ("device-id"). The directory is resolved once, when the
// value is made; a resolver failure is kept and handed back, text unchanged, by every accessor.
// Only names paths: it neither creates nor reads anything. Copyable; cheap.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/files/config_dir.hpp"
#include "support/result.hpp"

namespace node_lib::node_files {

inline constexpr std::string_view kSettingsFileName = "node-config.json";
inline constexpr std::string_view kSignInFileName = "auth.json";
inline constexpr std::string_view kDeviceIdFileName = "device-id";

class NodeFiles {
 public:
  explicit NodeFiles(const platform::ConfigDir& dirs);

  // The configuration directory, or the resolver's error.
  const Result<std::filesystem::path>& dir() const { return dir_; }
  Result<std::filesystem::path> settings() const { return in_dir(kSettingsFileName); }
  Result<std::filesystem::path> sign_in() const { return in_dir(kSignInFileName); }
  Result<std::filesystem::path> device_id() const { return in_dir(kDeviceIdFileName); }

 private:
  Result<std::filesystem::path> in_dir(std::string_view name) const;

  Result<std::filesystem::path> dir_;
};

}  // namespace node_lib::node_files
