// The node's persistent settings: "node-config.json" in the configuration directory, read with
// fallbacks to the defaults, cleaned and validated before every save, written privately (0600) and
// atomically as pretty JSON. Also removes the state of the legacy direct executor.
//
// Every function takes the configuration directory's files; none keeps state. Blocking (small files):
// on the node executor, call them through async::run_blocking.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"
#include "core/node_files.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace node_lib::config {

// "ostrel.node.config.v1", the format identifier of the settings record.
std::string default_schema();
// The built-in relay endpoint, already in normalised form: "wss://relay.ostrel.example/agent". A
// placeholder under a reserved name: real deployments set their relay URL in the settings.
std::string default_relay_url();

inline constexpr std::string_view kLegacyCredentialsFileName = "fablet-executor-credentials.json";
inline constexpr std::string_view kLegacyRuntimeDirName = "runtime";

// The settings. A default-constructed record is the default record.
struct NodePreferences {
  std::string schema = default_schema();
  std::string relay_url = default_relay_url();  // "relayUrl"
  std::string device_name;                      // "deviceName"
  std::vector<std::string> models;              // the configured capability models
  std::vector<std::string> installed_models;    // "installedModels": last discovery, for the page
  bool launch_at_login = false;                 // "launchAtLogin": stored, not acted on here

  friend bool operator==(const NodePreferences&, const NodePreferences&) = default;
};

// Reads the settings. Never fails: no directory, no file, an unreadable, malformed or oversized file,
// wrong types, duplicate keys, a foreign schema or something other than a file all yield the defaults
// (and leave it alone, without a word).
// A record that reads is normalised; its relay URL is not validated.
NodePreferences load_preferences(const node_files::NodeFiles& files);

// Forces the schema, normalises, validates the relay URL ("Relay URL must use ws or wss"), then writes
// the pretty record with atomic_write_private. Whatever is there and does not load as a record is
// first renamed beside it to "node-config.json.<why>-<UTC time>", <why> one of "other-schema" (a
// record of another schema), "unreadable" (text that does not read as one, or more than 16 MiB),
// "cannot-read" (a file that cannot be opened or read: no permission, a link that loops or points
// to nothing, an I/O error), "directory" and "not-a-file" (a pipe, a socket, a device); that is one
// line on standard error and one "node:log" warning to `events` (when not null), each naming the
// reason and the new name. A rename that fails fails the save with "cannot set aside <path>:
// <reason>", and a write that fails after it puts the file back. Returns the record as written.
// Nothing is written on failure, and no temporary file is left behind.
Result<NodePreferences> save_preferences(const node_files::NodeFiles& files, NodePreferences record,
                                         event_sink::NodeEvents* events);

// Cleans in place: relayUrl trimmed (Unicode white space) and stripped of every trailing "/";
// deviceName trimmed; models and installedModels cleaned by clean_model_list.
void normalize(NodePreferences& record);

// The rule for configured model lists: each entry trimmed, empty ones dropped, sorted ascending
// byte-wise, duplicates removed.
std::vector<std::string> clean_model_list(std::vector<std::string> models);

// Succeeds when `url` has "://" and the text before its first occurrence is exactly one of `schemes`;
// otherwise fails with "<label> URL must use <a> or <b>".
Status validate_url(std::string_view url, std::initializer_list<std::string_view> schemes, std::string_view label);

// Creates missing parent directories, writes `bytes` through an exclusively created 0600 temporary
// sibling ("<stem>.tmp-<pid>-<nanoseconds>"), syncs, renames over `path` and sets 0600 again.
Status atomic_write_private(const std::filesystem::path& path, std::string_view bytes);

// Deletes "fablet-executor-credentials.json" when it is a regular file, then "runtime" with
// everything below it when it is a directory; missing entries, or entries of the other kind, are left
// alone. Returns the first failure's text.
Status remove_legacy_direct_executor_state(const node_files::NodeFiles& files);

// The record's JSON form: keys "schema", "relayUrl", "deviceName", "models", "installedModels",
// "launchAtLogin" in this order. Reading: every key optional with its default, null refused, other
// keys ignored, a repeated key an error, a non-object "invalid type: ..., expected struct
// NodePreferences". (Also for the command dispatcher's "config" argument.)
json::Outcome read_preferences(json::Value value, NodePreferences& out);
void write_preferences(json::ObjectWriter& out, const NodePreferences& record);
std::string encode_preferences(const NodePreferences& record, json::Style style);

// Command bodies for the page. load_node_config: the loaded record as compact JSON; never fails.
// save_node_config: saves `config` (as save_preferences, telling `events`) and returns the record as
// written, as compact JSON, or the error.
std::string load_node_config(const node_files::NodeFiles& files);
Result<std::string> save_node_config(const node_files::NodeFiles& files, NodePreferences config,
                                     event_sink::NodeEvents* events);

}  // namespace node_lib::config
