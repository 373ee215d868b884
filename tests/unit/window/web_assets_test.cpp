// The generated table against the web build it was made from: every file round-trips byte for byte
// and the stored total is well below the served size.
#include "window/web_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

namespace node_lib::window {
namespace {

namespace fs = std::filesystem;

// Reads the web build from disk into a map from served path to raw bytes, the reference for the
// round-trip test. Keys take the table's form: a leading slash, then the path relative to the
// build directory with forward slashes, such as "/index.html".
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  const fs::path dist = NODE_WEB_DIST_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps line endings untranslated, which a byte-for-byte comparison needs.
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + fs::relative(entry.path(), dist).generic_string()] = {std::istreambuf_iterator<char>(in),
                                                                      std::istreambuf_iterator<char>()};
  }
  return files;
}

TEST(WebAssets, TableRoundTripsTheWebBuildByteForByte) {
  const auto files = dist_files();
  // Without this stop, an empty build directory would match an empty table and the test would pass
  // having compared nothing.
  ASSERT_FALSE(files.empty());
  std::map<std::string, std::string> served;
  for (const auto& asset : web_assets()) {
    auto body = decompress(asset);
    ASSERT_TRUE(body.ok()) << body.error().message();
    // The size is compared before the next line moves the body out.
    EXPECT_EQ(body->size(), asset.size) << asset.path;
    served[std::string(asset.path)] = std::move(body).value();
  }
  // Map equality covers both directions: a file missing from the table, an extra entry and a
  // changed byte each fail here.
  EXPECT_EQ(served, files);
}

// The script and style sheet names carry a variable part, so they are counted by pattern, while
// the frame and icon are looked up by fixed path. With one of each found, a total of 4 leaves no
// room for other files.
TEST(WebAssets, OneFrameOneIconOneScriptOneStyleSheet) {
  const std::regex script(R"(/assets/index-[A-Za-z0-9_-]+\.js)");
  const std::regex sheet(R"(/assets/index-[A-Za-z0-9_-]+\.css)");
  int scripts = 0, sheets = 0;
  for (const auto& asset : web_assets()) {
    if (std::regex_match(std::string(asset.path), script)) ++scripts;
    if (std::regex_match(std::string(asset.path), sheet)) ++sheets;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  EXPECT_NE(find_web_asset(web_assets(), "/index.html"), nullptr);
  EXPECT_NE(find_web_asset(web_assets(), "/app-icon.svg"), nullptr);
  EXPECT_EQ(web_assets().size(), 4u);
}

// Compares totals over the whole table, so one poorly compressed file can be offset by others.
// Doubling the stored sum avoids rounding: for 100 bytes served, 49 stored passes and 50 fails.
TEST(WebAssets, StoredFarBelowServedSize) {
  std::size_t served = 0, stored = 0;
  for (const auto& asset : web_assets()) {
    served += asset.size;
    stored += asset.compressed.size();
  }
  EXPECT_GT(served, 0u);
  // The bare frame is mostly the UI library's dense runtime (about 38 % after Brotli); the full page's
  // views compress better and bring the total below a third.
  EXPECT_LT(stored * 2, served) << stored << " stored for " << served << " served";
}

TEST(WebAssets, TableIsSortedAndExactlyKeyed) {
  const auto assets = web_assets();
  // Strict less-than rejects duplicate paths as well as wrong order.
  for (std::size_t i = 1; i < assets.size(); ++i) EXPECT_LT(assets[i - 1].path, assets[i].path);
  // Lookup takes the path as it stands: no slash is added, letter case counts, and an empty path
  // finds nothing.
  EXPECT_EQ(find_web_asset(assets, "index.html"), nullptr);
  EXPECT_EQ(find_web_asset(assets, "/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_web_asset(assets, ""), nullptr);
}

TEST(WebAssets, DamagedDataIsAnErrorNotAPage) {
  const auto* frame = find_web_asset(web_assets(), "/index.html");
  ASSERT_NE(frame, nullptr);
  struct Case {
    const char* name;
    WebAsset asset;
  };
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37, 0xde, 0xad};
  // The first three rows vary the real frame in one respect each. Being off by one in either
  // direction must fail although the compressed data is intact, so the recorded size has to match
  // exactly.
  const Case cases[] = {
      {"truncated", {"/index.html", frame->compressed.first(frame->compressed.size() / 2), frame->size}},
      {"recorded size too small", {"/index.html", frame->compressed, frame->size - 1}},
      {"recorded size too large", {"/index.html", frame->compressed, frame->size + 1}},
      {"not brotli", {"/index.html", junk, 100}},
  };
  for (const auto& c : cases) {
    auto body = decompress(c.asset);
    // Stops at the first case that decompresses, since the next line reads the error.
    ASSERT_FALSE(body.ok()) << c.name;
    EXPECT_EQ(body.error().message(), "embedded page file /index.html is damaged") << c.name;
  }
}

}  // namespace
}  // namespace node_lib::window
