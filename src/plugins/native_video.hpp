// The node's own subject-video tools (subject masking and motion transfer), offered to the relay
// under one plugin name like any installed plugin.
#pragma once

#include <string_view>

#include "protocol/inventory.hpp"

namespace node_lib::native_video {

inline constexpr std::string_view kPluginName = "ostrel-subject-video";

// The built-in capability record; the node's only plugin until discovery has run.
protocol::PluginCapability capability();

}  // namespace node_lib::native_video
