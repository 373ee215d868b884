/*
 * Finds the user's configuration directory: an absolute XDG_CONFIG_HOME wins, then .config under
 * the home directory, else an error. user_config_dir holds that rule on plain strings; the
 * functions taking an Env gather its inputs, asking the password database when HOME is unset or
 * empty.
 */
#include "platform/config_dir.hpp"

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
  // sysconf gives -1 when the system names no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A missing account is a return of 0 with `found` null, so both are checked. The entry's strings
  // lie in `buffer`, so the path is copied before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? std::string(found->pw_dir) : std::string();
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
  std::optional<std::string> home = env.get("HOME");
  if (!home || home->empty()) home = account_home();
  const std::optional<std::string> xdg = env.get("XDG_CONFIG_HOME");
  Result<std::filesystem::path> dir = user_config_dir(xdg ? xdg->c_str() : nullptr, home->c_str());
  if (!dir) return dir;
  // Drops the last component, so /home/u/.config/<identifier> becomes /home/u/.config.
  return dir->parent_path();
}

ConfigDir ConfigDir::user(env::Env env) {
  // The lambda owns its Env and looks the variables up when it is called, not here.
  return ConfigDir([env = std::move(env)]() -> Result<std::filesystem::path> {
    std::optional<std::string> home = env.get("HOME");
    if (!home || home->empty()) home = account_home();
    const std::optional<std::string> xdg = env.get("XDG_CONFIG_HOME");
    return user_config_dir(xdg ? xdg->c_str() : nullptr, home->c_str());
  });
}

ConfigDir ConfigDir::at(std::filesystem::path dir) {
  return ConfigDir([dir = std::move(dir)]() -> Result<std::filesystem::path> { return dir; });
}

}  // namespace node_lib::platform
