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
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files/exclusive_rename.hpp"
#include "platform/fd.hpp"
#include "platform/files/tree_removal.hpp"
#include "support/atomic_file.hpp"
#include "support/json_value.hpp"
#include "support/trim.hpp"
#include "support/whole_file.hpp"

namespace node_lib::config {

namespace {

namespace fs = std::filesystem;

// Far beyond any settings file we write; a bigger file is not ours and is not read into memory.
constexpr std::uintmax_t kMaxPreferencesBytes = 16u << 20;

// What is at the settings file's path: nothing, a record, or something that does not load as one,
// with the reason as a person is told it ("is a directory").
struct SettingsFile {
  enum class Kind { absent, record, other_schema, unreadable, cannot_read, directory, not_a_file };
  Kind kind = Kind::absent;
  NodePreferences record;
  std::string why;
};

std::string errno_text(int err) { return std::strerror(err); }

SettingsFile cannot_read(std::string_view what, const std::string& why) {
  return {SettingsFile::Kind::cannot_read, {}, std::string(what) + " (" + why + ")"};
}

SettingsFile read_settings_file(const fs::path& path) {
  using Kind = SettingsFile::Kind;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    struct stat entry {};
    const bool there = ::lstat(path.c_str(), &entry) == 0;
    // No entry (nor a directory that could hold one): nothing there to lose.
    if (!there && (err == ENOENT || err == ENOTDIR)) return {};
    if (there && err == ENOENT) return {Kind::cannot_read, {}, "is a symbolic link to nothing"};
    return cannot_read("could not be opened", errno_text(err));
  }
  if (S_ISDIR(info.st_mode)) return {Kind::directory, {}, "is a directory"};
  // Never opened: opening a pipe would wait for a writer, and a device may act on an open.
  if (!S_ISREG(info.st_mode)) return {Kind::not_a_file, {}, "is not a regular file"};
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxPreferencesBytes) {
    return {Kind::unreadable, {}, "did not read (it is larger than 16 MiB)"};
  }
  // Non-blocking all the same, in case a pipe has taken its place since.
  const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return errno == ENOENT ? SettingsFile{} : cannot_read("could not be opened", errno_text(errno));
  Result<std::string> bytes = read_to_end(fd.fd, kMaxPreferencesBytes);
  if (!bytes) return cannot_read("could not be read", bytes.error().message());
  Result<NodePreferences> record = json::decode<NodePreferences>(*bytes, read_preferences, json::Positions::append);
  if (!record) return {Kind::unreadable, {}, "did not read (" + record.error().message() + ")"};
  if (record->schema != default_schema()) {
    std::string why = "is of another schema (";
    json::append_string(why, record->schema);
    return {Kind::other_schema, {}, why + ")"};
  }
  return {Kind::record, std::move(*record), {}};
}

// What a set-aside file's name says of why it was set aside.
std::string_view aside_reason(SettingsFile::Kind kind) {
  switch (kind) {
    case SettingsFile::Kind::other_schema: return "other-schema";
    case SettingsFile::Kind::unreadable: return "unreadable";
    case SettingsFile::Kind::cannot_read: return "cannot-read";
    case SettingsFile::Kind::directory: return "directory";
    case SettingsFile::Kind::not_a_file: return "not-a-file";
    case SettingsFile::Kind::absent:
    case SettingsFile::Kind::record: break;
  }
  return {};
}

// "20261217T193000Z": the name says when the file was set aside.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

// Renames `path` to a new sibling "<name>.<reason>-<UTC time>" (a number added when that is taken):
// the new name, or none when nothing is there any more. A rename needs no read permission and moves
// a directory or a link as it is.
Result<std::optional<fs::path>> move_aside(const fs::path& path, std::string_view reason) {
  const std::string stem = path.string() + "." + std::string(reason) + "-" + utc_stamp();
  int err = EEXIST;
  for (int n = 0; n < 100 && err == EEXIST; ++n) {
    const fs::path aside = n == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
    err = platform::rename_exclusive(path.c_str(), aside.c_str());
    if (err == 0) return std::optional<fs::path>(aside);
  }
  if (err == ENOENT) return std::optional<fs::path>();
  return make_error("cannot set aside " + path.string() + ": " + errno_text(err));
}

void say_set_aside(const fs::path& path, const SettingsFile& file, const fs::path& aside,
                   event_sink::NodeEvents* events) {
  const std::string line = "the settings file " + path.string() + " " + file.why + "; it is set aside as " + aside.string();
  std::fprintf(stderr, "ostrel-node: %s\n", line.c_str());
  std::fflush(stderr);
  if (events != nullptr) events->emit_event(event_sink::kNodeLog, nlohmann::json{{"level", "warning"}, {"message", line}});
}

// Writes the record over whatever is at `path`. What is there and does not load (a newer version's
// settings, a hand edit's typo, a directory) is first renamed aside and said once; the save then
// reads it no more. A file that cannot be moved aside fails the save, which would otherwise lose it.
Status replace_settings(const fs::path& path, std::string_view bytes, event_sink::NodeEvents* events) {
  const SettingsFile current = read_settings_file(path);
  const std::string_view reason = aside_reason(current.kind);
  if (reason.empty()) return atomic_write_private(path, bytes);
  Result<std::optional<fs::path>> aside = move_aside(path, reason);
  if (!aside) return std::move(aside).error();
  Status written = atomic_write_private(path, bytes);
  if (!*aside) return written;
  // Nothing replaced it: it goes back where it was, unless something has taken its name meanwhile.
  if (!written && platform::rename_exclusive((*aside)->c_str(), path.c_str()) == 0) return written;
  say_set_aside(path, current, **aside, events);
  return written;
}

// Saves in this process one at a time, so that a file that does not load is set aside only once.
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

Result<NodePreferences> save_preferences(const node_files::NodeFiles& files, NodePreferences record,
                                         event_sink::NodeEvents* events) {
  record.schema = default_schema();
  normalize(record);
  if (Status valid = validate_url(record.relay_url, {"ws", "wss"}, "Relay"); !valid) return std::move(valid).error();
  const std::string bytes = encode_preferences(record, json::Style::pretty);
  Result<fs::path> path = files.settings();
  if (!path) return std::move(path).error();
  const std::lock_guard one_at_a_time(save_mutex);
  if (Status written = replace_settings(*path, bytes, events); !written) return std::move(written).error();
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

Result<std::string> save_node_config(const node_files::NodeFiles& files, NodePreferences config,
                                     event_sink::NodeEvents* events) {
  Result<NodePreferences> saved = save_preferences(files, std::move(config), events);
  if (!saved) return std::move(saved).error();
  return encode_preferences(*saved, json::Style::compact);
}

}  // namespace node_lib::config
