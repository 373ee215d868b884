#include "core/config.hpp"

#include <algorithm>
#include <system_error>

#include "support/atomic_file.hpp"
#include "support/json_value.hpp"
#include "support/trim.hpp"
#include "support/whole_file.hpp"

namespace node_lib::config {

namespace {

namespace fs = std::filesystem;

// Far beyond any settings file we write; a bigger file is not ours and is not read into memory.
constexpr std::uintmax_t kMaxPreferencesBytes = 16u << 20;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxPreferencesBytes) return std::nullopt;
  Result<std::string> bytes = read_whole_file(path, kMaxPreferencesBytes);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

std::string default_schema() { return "ostrel.node.config.v1"; }

std::string default_relay_url() { return "wss://relay.ostrel.example/agent"; }

json::Outcome read_preferences(json::Value value, NodePreferences& out) {
  json::ObjectReader r(value, "struct NodePreferences");
  r.defaulted("schema", out.schema, default_schema());
  r.defaulted("relayUrl", out.relay_url, default_relay_url());
  r.defaulted("deviceName", out.device_name, std::string());
  r.defaulted("models", out.models, std::vector<std::string>{});
  r.defaulted("installedModels", out.installed_models, std::vector<std::string>{});
  r.defaulted("launchAtLogin", out.launch_at_login, false);
  return r.finish();
}

void write_preferences(json::ObjectWriter& out, const NodePreferences& record) {
  out.field("schema", record.schema).field("relayUrl", record.relay_url).field("deviceName", record.device_name);
  out.field("models", record.models).field("installedModels", record.installed_models);
  out.field("launchAtLogin", record.launch_at_login);
}

std::string encode_preferences(const NodePreferences& record, json::Style style) {
  return json::write_object([&](json::ObjectWriter& o) { write_preferences(o, record); }, style);
}

NodePreferences load_preferences(const node_files::NodeFiles& files) {
  Result<fs::path> path = files.settings();
  if (!path) return {};
  atomic_file::remove_stale_temporaries(*path);
  std::optional<std::string> bytes = read_small_file(*path);
  if (!bytes) return {};
  Result<NodePreferences> record = json::decode<NodePreferences>(*bytes, read_preferences, json::Positions::append);
  if (!record || record->schema != default_schema()) return {};
  normalize(*record);
  return std::move(*record);
}

std::vector<std::string> clean_model_list(std::vector<std::string> models) {
  std::vector<std::string> cleaned;
  cleaned.reserve(models.size());
  for (std::string& model : models) {
    const std::string_view trimmed = text::trim_unicode(model);
    if (!trimmed.empty()) cleaned.emplace_back(trimmed);
  }
  std::stable_sort(cleaned.begin(), cleaned.end());
  cleaned.erase(std::unique(cleaned.begin(), cleaned.end()), cleaned.end());
  return cleaned;
}

void normalize(NodePreferences& record) {
  std::string_view url = text::trim_unicode(record.relay_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  record.relay_url = std::string(url);
  record.device_name = std::string(text::trim_unicode(record.device_name));
  record.models = clean_model_list(std::move(record.models));
  record.installed_models = clean_model_list(std::move(record.installed_models));
}

Status validate_url(std::string_view url, std::initializer_list<std::string_view> schemes, std::string_view label) {
  const std::size_t separator = url.find("://");
  if (!url.empty() && separator != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, separator);
    if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) return {};
  }
  std::string message(label);
  message += " URL must use ";
  bool first = true;
  for (std::string_view scheme : schemes) {
    if (!first) message += " or ";
    message += scheme;
    first = false;
  }
  return Error(std::move(message));
}

Status atomic_write_private(const fs::path& path, std::string_view bytes) {
  return atomic_file::write(path, bytes, 0600);
}

Result<NodePreferences> save_preferences(const node_files::NodeFiles& files, NodePreferences record) {
  record.schema = default_schema();
  normalize(record);
  if (Status valid = validate_url(record.relay_url, {"ws", "wss"}, "Relay"); !valid) return std::move(valid).error();
  const std::string bytes = encode_preferences(record, json::Style::pretty);
  Result<fs::path> path = files.settings();
  if (!path) return std::move(path).error();
  if (Status written = atomic_write_private(*path, bytes); !written) return std::move(written).error();
  return record;
}

Status remove_legacy_direct_executor_state(const node_files::NodeFiles& files) {
  const Result<fs::path>& dir = files.dir();
  if (!dir) return dir.error();
  std::error_code ec;
  const fs::path credentials = *dir / kLegacyCredentialsFileName;
  if (fs::is_regular_file(credentials, ec)) {
    if (!fs::remove(credentials, ec) && ec) {
      return Error("failed to remove " + credentials.string() + ": " + ec.message());
    }
  }
  const fs::path runtime = *dir / kLegacyRuntimeDirName;
  ec.clear();
  if (fs::is_directory(runtime, ec)) {
    // remove_all removes a symbolic link itself, never what it points to.
    if (fs::remove_all(runtime, ec) == static_cast<std::uintmax_t>(-1) || ec) {
      return Error("failed to remove " + runtime.string() + ": " + ec.message());
    }
  }
  return {};
}

std::string load_node_config(const node_files::NodeFiles& files) {
  return encode_preferences(load_preferences(files), json::Style::compact);
}

Result<std::string> save_node_config(const node_files::NodeFiles& files, NodePreferences config) {
  Result<NodePreferences> saved = save_preferences(files, std::move(config));
  if (!saved) return std::move(saved).error();
  return encode_preferences(*saved, json::Style::compact);
}

}  // namespace node_lib::config
