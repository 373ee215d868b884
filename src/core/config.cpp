#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/tree_removal.hpp"
#include "support/atomic_file.hpp"
#include "support/json_value.hpp"
#include "support/trim.hpp"
#include "support/whole_file.hpp"

namespace node_lib::config {

namespace {

namespace fs = std::filesystem;

// Far beyond any settings file we write; a bigger file is not ours and is not read into memory.
constexpr std::uintmax_t kMaxPreferencesBytes = 16u << 20;

// What the settings file holds: nothing to read (no file, or none that can be opened), a record, a
// record of a foreign schema, or text that does not read as a record (with the reason).
struct SettingsFile {
  enum class Kind { none, record, foreign, unreadable };
  Kind kind = Kind::none;
  NodePreferences record;
  std::string why;
};

SettingsFile read_settings_file(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return {};
  if (size > kMaxPreferencesBytes) return {SettingsFile::Kind::unreadable, {}, "it is larger than 16 MiB"};
  Result<std::string> bytes = read_whole_file(path, kMaxPreferencesBytes);
  if (!bytes) return {};
  Result<NodePreferences> record = json::decode<NodePreferences>(*bytes, read_preferences, json::Positions::append);
  if (!record) return {SettingsFile::Kind::unreadable, {}, record.error().message()};
  if (record->schema != default_schema()) return {SettingsFile::Kind::foreign, {}, {}};
  return {SettingsFile::Kind::record, std::move(*record), {}};
}

std::string errno_text() { return std::strerror(errno); }

// "20261217T193000Z": the copy's name says when the file was set aside.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

Status copy_bytes(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return make_error(errno_text());
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return make_error(errno_text());
      done += put;
    }
  }
  if (::fsync(to) != 0) return make_error(errno_text());
  return {};
}

// A new sibling "<name>.unreadable-<UTC time>" (a number added when that is taken) with the file's
// bytes and mode.
Result<fs::path> keep_copy(const fs::path& path) {
  const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return make_error("cannot read " + path.string() + ": " + errno_text());
  struct stat info {};
  if (::fstat(from, &info) != 0) {
    const std::string why = errno_text();
    ::close(from);
    return make_error("cannot read " + path.string() + ": " + why);
  }
  const mode_t mode = info.st_mode & 07777;
  const std::string stem = path.string() + ".unreadable-" + utc_stamp();
  fs::path copy;
  int to = -1;
  for (int n = 0; n < 100 && to < 0; ++n) {
    copy = n == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
    to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (to < 0 && errno != EEXIST) break;
  }
  if (to < 0) {
    const std::string why = errno_text();
    ::close(from);
    return make_error("cannot keep a copy of " + path.string() + ": " + why);
  }
  Status copied = ::fchmod(to, mode) == 0 ? copy_bytes(from, to) : Status(make_error(errno_text()));
  ::close(from);
  if (::close(to) != 0 && copied) copied = make_error(errno_text());
  if (!copied) {
    ::unlink(copy.c_str());
    return make_error("cannot keep a copy of " + path.string() + ": " + copied.error().message());
  }
  return copy;
}

// Before a save replaces a file that does not read (a hand edit's typo, say), its text is set aside
// once and one line says where and why; the save then reads it no more. A copy that cannot be made
// fails the save, which would otherwise lose the text.
Status keep_unreadable_settings(const fs::path& path) {
  const SettingsFile current = read_settings_file(path);
  if (current.kind != SettingsFile::Kind::unreadable) return {};
  Result<fs::path> copy = keep_copy(path);
  if (!copy) return std::move(copy).error();
  std::fprintf(stderr, "ostrel-node: the settings file %s did not read (%s); its text is kept in %s\n", path.c_str(),
               current.why.c_str(), copy->c_str());
  std::fflush(stderr);
  return {};
}

// Saves in this process one at a time, so that a file that does not read is set aside only once.
std::mutex save_mutex;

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
  SettingsFile file = read_settings_file(*path);
  if (file.kind != SettingsFile::Kind::record) return {};
  normalize(file.record);
  return std::move(file.record);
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
  const std::lock_guard one_at_a_time(save_mutex);
  if (Status kept = keep_unreadable_settings(*path); !kept) return std::move(kept).error();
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
    // A symbolic link goes itself, never what it points to; a file system mounted inside stays.
    if (Status removed = platform::remove_tree(runtime); !removed) {
      return Error("failed to remove " + runtime.string() + ": " + removed.error().message());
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
