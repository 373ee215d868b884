/*
 * Turns the environment, the private registry and the search folders into the list of plugin
 * executables worth probing, and turns what a probe printed into a capability.
 * executable_candidates merges two sources: registry entries, which may carry almost any file
 * name, and files in the search folders, which count only under the two well-known names.
 * resolve_plugin_binary puts an override variable ahead of that list and a bare name behind it. On
 * the output side, manifest_in rejects unusable text before capability_from converts a manifest,
 * while blender_check_passes and withhold_blender deal with the health report.
 */
#include "plugins/discovery.hpp"

#include "platform/process/current_executable.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"
#include "support/whole_file.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

namespace node_lib::plugins {

namespace fs = std::filesystem;

namespace {

// Compared with file names before any disk access, so a registry entry with this name is dropped
// even when self is unknown.
constexpr std::string_view kOwnExecutableName = "ostrel-node";
constexpr std::string_view kWellKnownNames[] = {kVfxToolsPlugin, kFabletToolsPlugin};

// HOME when it names something; an empty value would make the folders relative to wherever the
// node was started.
std::optional<std::string> home(const env::Env& env) {
  std::optional<std::string> value = env.get("HOME");
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A missing location, an unreadable file and a registry that does not decode all give no entries,
// so the search then relies on the folders alone.
std::vector<fs::path> registry_entries(const env::Env& env) {
  const std::optional<fs::path> path = registry_path(env);
  if (!path) return {};
  const Result<std::string> text = read_whole_file(*path);
  if (!text) return {};
  Result<PrivatePluginRegistry> registry =
      json::decode<PrivatePluginRegistry>(*text, read_private_plugin_registry, json::Positions::omit);
  if (!registry) return {};
  return private_plugin_paths_from(*registry);
}

// True when `path` is the running node (an entry that cannot be made canonical is not).
bool is_self(const PluginSearch& search, const fs::path& path) {
  if (!search.self) return false;
  std::error_code ec;
  // Resolving links first means a link to the node under a plugin's name is still recognised; both
  // sides must be canonical for the comparison to hold.
  const fs::path canonical = fs::canonical(path, ec);
  return !ec && canonical == *search.self;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// Compares file names only, so /a/ostrel-vfx-tools blocks /b/ostrel-vfx-tools whatever the two
// files hold.
bool name_taken(const std::vector<fs::path>& accepted, const fs::path& name) {
  return std::any_of(accepted.begin(), accepted.end(), [&](const fs::path& p) { return p.filename() == name; });
}

// A record's list member (absent: empty; null or another type: a fault).
template <class T, class F>
void list_or_empty(json::ObjectReader& r, std::string_view key, std::vector<T>& out, F&& read) {
  r.defaulted(key, out, std::vector<T>{}, std::forward<F>(read));
}

json::Outcome read_manifest_command(json::Value v, ManifestCommand& out) {
  json::ObjectReader r(v, "struct ManifestCommand");
  r.required("name", out.name);
  return r.finish();
}

json::Outcome read_doctor_check(json::Value v, PluginDoctorCheck& out) {
  json::ObjectReader r(v, "struct PluginDoctorCheck");
  r.required("name", out.name).required("ok", out.ok);
  return r.finish();
}

json::Outcome read_text(json::Value v, std::string& out) { return json::read_value(v, out); }

}  // namespace

PluginSearch PluginSearch::standard() {
  PluginSearch search;
  search.env = env::Env::process();
  search.fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  // When the executable's path cannot be found or resolved, self stays empty and is_self answers
  // false for every path.
  if (std::optional<fs::path> exe = platform::current_executable()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*exe, ec);
    if (!ec) search.self = std::move(canonical);
  }
  return search;
}

json::Outcome read_private_plugin_registry(json::Value v, PrivatePluginRegistry& out) {
  json::ObjectReader r(v, "struct PrivatePluginRegistry");
  list_or_empty(r, "executables", out.executables, read_text);
  return r.finish();
}

std::optional<fs::path> registry_path(const env::Env& env) {
  if (std::optional<std::string> set = env.get(kRegistryVariable); set && !set->empty()) return fs::path(*set);
  if (std::optional<std::string> h = home(env)) return fs::path(*h) / ".config/ostrel/node-plugins.json";
  return std::nullopt;
}

std::vector<fs::path> private_plugin_paths_from(const PrivatePluginRegistry& registry) {
  std::vector<fs::path> out;
  for (const std::string& entry : registry.executables) {
    fs::path path(entry);
    // Relative entries are dropped, since they would depend on the working directory; "~/bin/tool"
    // counts as relative because nothing here expands the tilde.
    if (path.is_absolute()) out.push_back(std::move(path));
  }
  return out;
}

std::vector<fs::path> search_directories(const PluginSearch& search) {
  std::vector<fs::path> dirs;
  if (std::optional<std::string> path = search.env.get("PATH")) {
    std::string_view rest = *path;
    // Empty entries survive the split: "/a::/b" gives "/a", "" and "/b", and an empty PATH gives
    // one empty entry. executable_candidates skips the empty ones. The last piece has no colon, so
    // substr takes the whole rest and the loop ends.
    for (;;) {
      const std::size_t colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (std::optional<std::string> h = home(search.env)) {
    dirs.push_back(fs::path(*h) / ".local/bin");
    dirs.push_back(fs::path(*h) / "bin");
  }
  dirs.insert(dirs.end(), search.fixed_dirs.begin(), search.fixed_dirs.end());
  return dirs;
}

std::vector<fs::path> executable_candidates(const PluginSearch& search) {
  std::vector<fs::path> accepted;
  for (fs::path& entry : registry_entries(search.env)) {
    const fs::path name = entry.filename();
    // A path ending in a slash, such as "/opt/tools/", has an empty file name and is refused here.
    // These tests need no disk access, unlike the ones on the next line.
    if (name.empty() || !text::is_valid_utf8(name.native()) || name == kOwnExecutableName) continue;
    if (!names_regular_file(entry) || is_self(search, entry) || name_taken(accepted, name)) continue;
    accepted.push_back(std::move(entry));
  }
  for (const fs::path& dir : search_directories(search)) {
    std::error_code ec;
    // An empty PATH entry names no folder here (not the working directory).
    if (dir.empty()) continue;
    // The error_code forms keep an unreadable folder from throwing: construction then leaves ec
    // set and the loop is not entered. A failure in increment ends this folder only, and paths
    // already accepted stay.
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      const fs::path name = path.filename();
      const bool well_known = std::find(std::begin(kWellKnownNames), std::end(kWellKnownNames),
                                        name.native()) != std::end(kWellKnownNames);
      // The order of files within one folder is unspecified, but it cannot change the winner,
      // because a folder holds a name once; the folder order decides.
      if (!well_known || !names_regular_file(path) || is_self(search, path) || name_taken(accepted, name)) continue;
      accepted.push_back(path);
    }
  }
  return accepted;
}

std::string override_variable(std::string_view plugin_name) {
  std::string out;
  out.reserve(plugin_name.size() + 4);
  // Works on bytes with plain ASCII ranges, so the locale has no influence and digits, upper case
  // and non-ASCII bytes pass through: "my-tool2" gives "MY_TOOL2_BIN".
  for (const char c : plugin_name) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out + "_BIN";
}

PluginBinary resolve_plugin_binary(const PluginSearch& search, std::string_view plugin_name) {
  const std::string variable = override_variable(plugin_name);
  // A name that no variable can hold is never looked up (a NUL would cut it short).
  if (variable.find('\0') == std::string::npos && variable.find('=') == std::string::npos) {
    if (std::optional<std::string> value = search.env.get(variable); value && text::is_valid_utf8(*value)) {
      const std::string_view trimmed = text::trim_unicode(*value);
      // An override that names no existing file still wins over the candidates.
      if (!trimmed.empty()) return {fs::path(std::string(trimmed)), BinarySource::override_variable};
    }
  }
  for (fs::path& candidate : executable_candidates(search)) {
    if (candidate.filename().native() == plugin_name) return {std::move(candidate), BinarySource::candidate};
  }
  return {fs::path(std::string(plugin_name)), BinarySource::bare_name};
}

json::Outcome read_plugin_manifest(json::Value v, PluginManifest& out) {
  json::ObjectReader r(v, "struct PluginManifest");
  r.required("name", out.name);
  r.optional("version", out.version).optional("executable", out.executable);
  r.optional("description", out.description);
  list_or_empty(r, "commands", out.commands, read_manifest_command);
  list_or_empty(r, "capabilities", out.capabilities, read_text);
  return r.finish();
}

json::Outcome read_plugin_doctor(json::Value v, PluginDoctor& out) {
  json::ObjectReader r(v, "struct PluginDoctor");
  list_or_empty(r, "checks", out.checks, read_doctor_check);
  return r.finish();
}

PluginCapability capability_from(PluginManifest manifest, const fs::path& probed) {
  PluginCapability c;
  c.name = std::move(manifest.name);
  c.version = std::move(manifest.version);
  c.description = std::move(manifest.description);
  if (manifest.executable) {
    c.executable = std::move(manifest.executable);
  } else {
    const std::string name = probed.filename().native();
    if (!name.empty() && text::is_valid_utf8(name)) c.executable = name;
  }
  for (ManifestCommand& command : manifest.commands) c.commands.push_back(std::move(command.name));
  c.capabilities = std::move(manifest.capabilities);
  return c;
}

std::optional<PluginManifest> manifest_in(std::string_view stdout_text) {
  Result<PluginManifest> manifest =
      json::decode<PluginManifest>(stdout_text, read_plugin_manifest, json::Positions::omit);
  if (!manifest || text::trim_unicode(manifest->name).empty()) return std::nullopt;
  return std::move(*manifest);
}

bool blender_check_passes(std::string_view stdout_text) {
  Result<PluginDoctor> doctor = json::decode<PluginDoctor>(stdout_text, read_plugin_doctor, json::Positions::omit);
  // Unreadable output counts as a failed check, as does a report without a "blender" entry.
  if (!doctor) return false;
  // The first match decides: with "blender" false and a later "blender" true, the answer is false.
  for (const PluginDoctorCheck& check : doctor->checks)
    if (check.name == "blender") return check.ok;
  return false;
}

bool needs_health_check(const PluginCapability& capability) { return capability.name == kFabletToolsPlugin; }

void withhold_blender(PluginCapability& capability) {
  // Both lists must be pruned together, or the capability would still advertise Blender work;
  // other entries keep their order.
  std::erase_if(capability.commands,
                [](const std::string& c) { return c == "render-set-plate" || c == "solve-set-lighting"; });
  std::erase(capability.capabilities, "blender");
}

}  // namespace node_lib::plugins
