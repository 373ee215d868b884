// The per-application configuration directory (settings, saved sign-in, device identifier), and the
// per-user bases of caches and data (where the user caches and application support folders of macOS
// stand). On this platform: $XDG_CONFIG_HOME, else ~/.config, joined with the bundle identifier;
// $XDG_CACHE_HOME, else ~/.cache; $XDG_DATA_HOME, else ~/.local/share.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "support/env.hpp"
#include "support/result.hpp"

namespace node_lib::platform {

inline constexpr std::string_view kBundleIdentifier = "com.ostrel.node";

// The XDG rule from given variable values (null or empty = unset): `xdg_config_home` when it is an
// absolute path, else `home` + "/.config", joined with the bundle identifier. Fails when neither
// gives a directory.
Result<std::filesystem::path> user_config_dir(const char* xdg_config_home, const char* home);

// The XDG configuration base itself (no bundle identifier) from `env`: XDG_CONFIG_HOME when absolute,
// else HOME (or the account's home directory) + "/.config".
Result<std::filesystem::path> user_config_base(const env::Env& env);

// The XDG cache base from `env`: XDG_CACHE_HOME when absolute, else HOME (or the account's home
// directory) + "/.cache". Fails when neither gives a directory.
Result<std::filesystem::path> user_cache_base(const env::Env& env);

// The XDG data base from `env`: XDG_DATA_HOME when absolute, else HOME (or the account's home
// directory) + "/.local/share". Fails when neither gives a directory.
Result<std::filesystem::path> user_data_base(const env::Env& env);

// Resolves the configuration directory. It only computes the path: it neither creates the directory
// nor checks that it exists. Copyable; cheap.
class ConfigDir {
 public:
  using Resolver = std::function<Result<std::filesystem::path>()>;

  // The user's directory, looked up in `env` (XDG_CONFIG_HOME, HOME) at each resolve(); an unset or
  // empty HOME falls back to the account's home directory in the password database.
  static ConfigDir user(env::Env env = env::Env::process());
  // Always `dir` (tests, and callers that already know the directory).
  static ConfigDir at(std::filesystem::path dir);

  explicit ConfigDir(Resolver resolver) : resolver_(std::move(resolver)) {}

  // The directory, or the resolver's error text (shown by callers unchanged).
  Result<std::filesystem::path> resolve() const { return resolver_(); }

 private:
  Resolver resolver_;
};

}  // namespace node_lib::platform
