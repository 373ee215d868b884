#include "platform/files/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace node_lib::platform {

namespace {

bool set(const char* value) { return value != nullptr && *value != '\0'; }

// The home directory of the account running us, from the password database.
std::string account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? std::string(found->pw_dir) : std::string();
}

// HOME, or the account's home directory when HOME is unset or empty.
std::string home_in(const env::Env& env) {
  std::optional<std::string> home = env.get("HOME");
  if (!home || home->empty()) home = account_home();
  return *home;
}

// `variable` when it holds an absolute path (a relative one is invalid by the XDG rules and is
// ignored), else the home directory joined with `under_home`.
Result<std::filesystem::path> xdg_base(const env::Env& env, const std::string& variable, const char* under_home,
                                       const std::string& what) {
  const std::optional<std::string> xdg = env.get(variable);
  if (xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg);
  const std::string home = home_in(env);
  if (!home.empty() && home.front() == '/') return std::filesystem::path(home) / under_home;
  return make_error("no " + what + " directory: neither " + variable + " nor a home directory is set");
}

}  // namespace

Result<std::filesystem::path> user_config_dir(const char* xdg_config_home, const char* home) {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (set(xdg_config_home) && xdg_config_home[0] == '/') {
    return std::filesystem::path(xdg_config_home) / kBundleIdentifier;
  }
  if (set(home) && home[0] == '/') return std::filesystem::path(home) / ".config" / kBundleIdentifier;
  return make_error("no configuration directory: neither XDG_CONFIG_HOME nor a home directory is set");
}

Result<std::filesystem::path> user_config_base(const env::Env& env) {
  return xdg_base(env, "XDG_CONFIG_HOME", ".config", "configuration");
}

Result<std::filesystem::path> user_cache_base(const env::Env& env) {
  return xdg_base(env, "XDG_CACHE_HOME", ".cache", "cache");
}

Result<std::filesystem::path> user_data_base(const env::Env& env) {
  return xdg_base(env, "XDG_DATA_HOME", ".local/share", "data");
}

ConfigDir ConfigDir::user(env::Env env) {
  return ConfigDir([env = std::move(env)]() -> Result<std::filesystem::path> {
    Result<std::filesystem::path> base = user_config_base(env);
    if (!base) return base;
    return *base / kBundleIdentifier;
  });
}

ConfigDir ConfigDir::at(std::filesystem::path dir) {
  return ConfigDir([dir = std::move(dir)]() -> Result<std::filesystem::path> { return dir; });
}

}  // namespace node_lib::platform
