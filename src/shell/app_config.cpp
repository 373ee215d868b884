#include "shell/app_config.hpp"

namespace node_lib::shell {

semver::Version package_version() {
  // kVersion is a plain release, so reading it cannot fail; the test pins both forms together.
  return semver::parse(kVersion).value_or(semver::Version{});
}

}  // namespace node_lib::shell
