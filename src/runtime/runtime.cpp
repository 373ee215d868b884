/*
 * Builds the value that tells runtime calls which executable to look for and where private files
 * go. Both factories derive the work root from the same environment lookup that discovery will
 * use, and do so before that lookup is moved into the result. They differ in the cache: one joins
 * the process-wide resolution, the other starts empty, so a pinned runtime neither sees nor
 * changes what the rest of the process resolved.
 */
#include "runtime/runtime.hpp"

#include <unistd.h>

#include <string>

namespace node_lib::runtime {

std::filesystem::path work_root_in(const env::Env& env) {
  std::filesystem::path base = "/tmp";
  // A relative TMPDIR would put private files wherever the node was started.
  if (auto tmp = env.get("TMPDIR"); tmp && !tmp->empty() && std::filesystem::path(*tmp).is_absolute()) base = *tmp;
  // The user id keeps users of a shared directory apart: TMPDIR=/var/t and uid 501 give
  // /var/t/ostrel-node-501.
  return base / ("ostrel-node-" + std::to_string(::getuid()));
}

Runtime Runtime::standard() {
  auto discovery = runtime_binary::Discovery::standard();
  auto root = work_root_in(discovery.env);
  return Runtime{.discovery = std::move(discovery), .cache = runtime_binary::resolution_cache(),
                 .work_root = std::move(root), .run_deadline = std::nullopt};
}

Runtime Runtime::pinned(std::filesystem::path executable) {
  auto process = env::Env::process();
  auto pin = executable.string();
  // The pin as discovery reads it; everything else still comes from the process environment.
  env::Env env([process, pin](std::string_view name) -> std::optional<std::string> {
    // Answered before the process environment is asked, so an OSTREL_BIN set there is hidden.
    if (name == "OSTREL_BIN") return pin;
    return process.get(name);
  });
  auto root = work_root_in(env);
  return Runtime{
      .discovery = runtime_binary::Discovery{.env = std::move(env),
                                             .locations = runtime_binary::InstallLocations::standard(),
                                             .timeouts = {}},
      .cache = runtime_binary::ResolutionCache(),
      .work_root = std::move(root),
      .run_deadline = std::nullopt};
}

}  // namespace node_lib::runtime
