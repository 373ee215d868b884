// What the session loop is started with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace node_lib::app {

struct NodeConfig {
  std::string relay_url;               // as the start command was given it (not normalised)
  std::filesystem::path token_path;    // the saved sign-in ("auth.json")
  std::string device_name;
  std::string device_id;               // blank: the agent announces "node-" + host name
  std::vector<std::string> models;     // as given (the agent cleans them itself)

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

}  // namespace node_lib::app
