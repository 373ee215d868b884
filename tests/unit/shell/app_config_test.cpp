// The build-time configuration: identity, package, window geometry and the page's policy.
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace node_lib::shell {
namespace {

// Pins the shell's build-time constants to literal values, so that a changed name, version, window
// size, policy or link pattern fails until its expectation changes with it. Values that exist in
// more than one place are also compared with each other: the version with the build's macro and
// its parsed parts, the page URL with its pieces, and the policy with the IPC and asset origins.
// The tests share no state.
TEST(AppConfig, IdentityAndPackage) {
  EXPECT_EQ(kProductName, "ostrel node");
  EXPECT_EQ(kExecutableName, "ostrel-node");
  EXPECT_EQ(kVersion, "0.2.24");
  EXPECT_EQ(kVersion, NODE_VERSION);  // the build's own project version
  EXPECT_EQ(kIdentifier, "com.ostrel.node");

  EXPECT_EQ(kPackageInfo.name, "ostrel node");
  EXPECT_EQ(kPackageInfo.version, "0.2.24");
  EXPECT_EQ(kPackageInfo.authors, "ostrel");
  EXPECT_EQ(kPackageInfo.description, "ostrel node \xE2\x80\x94 a generation node for the ostrel relay");
  EXPECT_EQ(kPackageInfo.package_name, "ostrel-node");

  const auto version = package_version();
  EXPECT_EQ(version.major, 0u);
  EXPECT_EQ(version.minor, 2u);
  EXPECT_EQ(version.patch, 24u);
  EXPECT_TRUE(version.pre.empty());
}

TEST(AppConfig, MainWindow) {
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.page, "index.html");
  EXPECT_EQ(kMainWindow.title, "ostrel node");
  EXPECT_EQ(kMainWindow.initial_size.width, 920u);
  EXPECT_EQ(kMainWindow.initial_size.height, 760u);
  EXPECT_EQ(kMainWindow.min_size.width, 720u);
  EXPECT_EQ(kMainWindow.min_size.height, 600u);
  EXPECT_EQ(kMainWindow.max_width, 1280u);
  EXPECT_FALSE(kMainWindow.max_height.has_value());
  // Rebuilt from its parts, so that the window's page and the URL cannot drift apart.
  EXPECT_EQ(kPageUrl, std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + std::string(kMainWindow.page));
  EXPECT_EQ(kDevServerPort, 1420);
}

TEST(AppConfig, ContentSecurityPolicy) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self' customprotocol: asset:; "
            "connect-src ipc: http://ipc.localhost; "
            "img-src 'self' asset: http://asset.localhost blob: data:; "
            "style-src 'self' 'unsafe-inline'");
  // The closing semicolon is part of the search, so the origin must end its directive; a longer
  // host would not match.
  EXPECT_NE(kContentSecurityPolicy.find("connect-src ipc: " + std::string(kIpcOrigin) + ";"), std::string_view::npos);
  EXPECT_NE(kContentSecurityPolicy.find("img-src 'self' asset: " + std::string(kAssetOrigin) + " "),
            std::string_view::npos);
  // With no script-src, browsers apply default-src to scripts, which here allows no inline script.
  EXPECT_EQ(kContentSecurityPolicy.find("script-src"), std::string_view::npos);
}

TEST(AppConfig, OpenerScopePatterns) {
  ASSERT_EQ(kOpenerScope.size(), 4u);
  EXPECT_EQ(kOpenerScope[0].url, "mailto:*");
  EXPECT_EQ(kOpenerScope[1].url, "tel:*");
  EXPECT_EQ(kOpenerScope[2].url, "http://*");
  EXPECT_EQ(kOpenerScope[3].url, "https://*");
}

}  // namespace
}  // namespace node_lib::shell
