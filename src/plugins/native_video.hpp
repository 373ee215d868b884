// The node's own subject-video tools, announced as the plugin "ostrel-subject-video".
#pragma once

#include "protocol/inventory.hpp"

#include <string_view>

namespace node_lib::native_video {

inline constexpr std::string_view kPluginName = "ostrel-subject-video";

// The built-in capability: the three tools by name, and the models they need, at the node's own
// version; no executable.
protocol::PluginCapability capability();

}  // namespace node_lib::native_video
