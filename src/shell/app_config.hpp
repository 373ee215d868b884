// The application's build-time configuration: identity, package information, the one window, the
// page's content security policy and the URL opener's scope. Nothing here is read at run time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/semver.hpp"

namespace node_lib::shell {

inline constexpr std::string_view kProductName = "ostrel node";
inline constexpr std::string_view kExecutableName = "ostrel-node";
inline constexpr std::string_view kVersion = "0.2.24";
inline constexpr std::string_view kIdentifier = "com.ostrel.node";

// What the shell is told about the package.
struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr PackageInfo kPackageInfo{
    .name = kProductName,
    .version = kVersion,
    .authors = "ostrel",
    .description = "ostrel node \u2014 a generation node for the ostrel relay",
    .package_name = "ostrel-node",
};

// The package version held as a semantic version.
semver::Version package_version();

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Logical pixels. No position: the system places the window. Everything not named keeps the shell's
// defaults (resizable, decorated, shown and focused when created).
struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  WindowSize initial_size;
  WindowSize min_size;
  std::uint32_t max_width = 0;
  std::optional<std::uint32_t> max_height;  // not limited
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .page = "index.html",
    .title = "ostrel node",
    .initial_size = {920, 760},
    .min_size = {720, 600},
    .max_width = 1280,
    .max_height = std::nullopt,
};

// The page is served from this scheme and host; the scheme is registered as secure and CORS-enabled,
// so the page's own origin is what the policy's 'self' names.
inline constexpr std::string_view kPageScheme = "ostrel";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageUrl = "ostrel://localhost/index.html";

// The loopback pseudo-hosts the shell reserves for its IPC and its local assets, in plain-HTTP form.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";

// Sent with every response of the page scheme. No script-src of the page's own: the frame has no
// inline script, so scripts fall back to default-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' customprotocol: asset:; "
    "connect-src ipc: http://ipc.localhost; "
    "img-src 'self' asset: http://asset.localhost blob: data:; "
    "style-src 'self' 'unsafe-inline'";

// Development builds load the page from the web project's development server instead.
inline constexpr std::uint16_t kDevServerPort = 1420;

// One allowed URL pattern of the opener: "*" matches any run of characters.
struct OpenerPattern {
  std::string_view url;
};

// The same scope for every opener command; nothing is explicitly denied.
inline constexpr std::array<OpenerPattern, 4> kOpenerScope{{
    {"mailto:*"},
    {"tel:*"},
    {"http://*"},
    {"https://*"},
}};

}  // namespace node_lib::shell
