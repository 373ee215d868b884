// The page scheme without a webview: each path's status, MIME type, policy header and body.
#include "window/page_scheme.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/app_config.hpp"

namespace node_lib::window {
namespace {

std::string header(const PageResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

std::string asset_with_suffix(std::string_view suffix) {
  for (const auto& asset : web_assets()) {
    if (asset.path.starts_with("/assets/") && asset.path.ends_with(suffix)) return std::string(asset.path);
  }
  return "";
}

std::string served_body(std::string_view path) {
  auto body = decompress(*find_web_asset(web_assets(), path));
  return body.ok() ? std::move(body).value() : "";
}

TEST(PageScheme, ServesEveryFileWithItsTypeAndThePolicy) {
  const auto script = asset_with_suffix(".js");
  const auto sheet = asset_with_suffix(".css");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(sheet.empty());
  struct Case {
    std::string path;
    std::string served_as;
    std::string mime;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html?reload=1", "/index.html", "text/html"},
      {"/#settings", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {script, script, "text/javascript"},
      {sheet, sheet, "text/css"},
      {"/app-icon.svg", "/app-icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    const auto r = serve_page(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.mime_type, c.mime) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.mime) << c.path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), shell::kContentSecurityPolicy) << c.path;
    EXPECT_EQ(r.body, served_body(c.served_as)) << c.path;
  }
}

TEST(PageScheme, FrameLinksItsAssetsAndIcon) {
  const auto frame = serve_page("/index.html").body;
  EXPECT_NE(frame.find("\"" + asset_with_suffix(".js") + "\""), std::string::npos);
  EXPECT_NE(frame.find("\"" + asset_with_suffix(".css") + "\""), std::string::npos);
  EXPECT_NE(frame.find(R"(<link rel="icon" type="image/svg+xml" href="/app-icon.svg" />)"), std::string::npos);
  EXPECT_NE(frame.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(frame.find("<title>ostrel node</title>"), std::string::npos);
}

TEST(PageScheme, UnknownPathsAreNotFoundWithThePolicy) {
  const char* paths[] = {"/nope",          "/index.htm",     "/INDEX.HTML",           "index.html",
                         "/index.html/",   "/assets/",       "/assets/index.js",      "/../index.html",
                         "//index.html",   "/%69ndex.html",  "/app-icon.svg.br",      "/favicon.ico"};
  for (const char* path : paths) {
    const auto r = serve_page(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.mime_type, "text/plain") << path;
    EXPECT_EQ(r.body, "not found") << path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), shell::kContentSecurityPolicy) << path;
  }
}

TEST(PageScheme, DamagedFileIsAServerErrorNotAPage) {
  const unsigned char junk[] = {0x01, 0x02, 0x03};
  const WebAsset table[] = {{"/index.html", junk, 50}};
  const auto r = serve_page("/", table);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.mime_type, "text/plain");
  EXPECT_EQ(r.body, "embedded page file /index.html is damaged");
  EXPECT_EQ(header(r, "Content-Security-Policy"), shell::kContentSecurityPolicy);
}

TEST(PageScheme, TheWindowsPageIsCheckedAtItsEntry) {
  EXPECT_TRUE(check_page()) << "the page is embedded";
  const unsigned char junk[] = {0x01, 0x02, 0x03};
  const WebAsset damaged[] = {{"/index.html", junk, 50}};
  const WebAsset elsewhere[] = {{"/other.html", junk, 50}};
  const Status bad = check_page(damaged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the page /index.html does not decode: embedded page file /index.html is damaged");
  const Status missing = check_page(elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the page /index.html is not embedded");
}

TEST(PageScheme, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},       {"/a/b.JS", "text/javascript"},  {"/x.mjs", "text/javascript"},
      {"/s.css", "text/css"},             {"/i.svg", "image/svg+xml"},     {"/i.png", "image/png"},
      {"/d.json", "application/json"},    {"/f.woff2", "font/woff2"},      {"/noext", "application/octet-stream"},
      {"/x.html.gz", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace node_lib::window
