// The device identifier: "device-id" in the configuration directory, made once and reused so the
// relay sees the same node across restarts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/node_files.hpp"

namespace node_lib::lib {

// The device identifier saved as "device-id" in the configuration directory (trimmed), else a new
// one, saved there (failures to save ignored). Without a configuration directory: "node-" + host
// name, nothing saved. Never fails. Blocking (one small file).
std::string load_or_create_device_id(const node_files::NodeFiles& files);

// "node-" + host + "-" + nanoseconds since the Unix epoch in lowercase hexadecimal (0 before it).
std::string new_device_id(std::string_view host, std::chrono::system_clock::time_point now);

// The host name, or "unknown" when it cannot be read or is not UTF-8.
std::string host_name();

}  // namespace node_lib::lib
