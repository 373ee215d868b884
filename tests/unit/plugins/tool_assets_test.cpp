// Local names of input assets and the rewriting of asset references in a request's inputs.
#include "plugins/tool_assets.hpp"

#include "support/json_untyped.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace node_lib::plugins {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using node_test::read_text;
using node_test::write_text;

// The index counts from zero, and the prefix is index plus one padded to three digits, so 41 gives
// 042. The padding is a minimum: 999 gives 1000 and nothing is cut off.
TEST(SafeAssetName, NameThenUrlThenFallbackWithNumberedPrefixAndSafeCharacters) {
  struct Case {
    std::size_t index;
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::string expected;
  };
  // An empty name, or one that ends in a dot segment such as "a/..", gives way to the URL, but a
  // name of blanks does not and goes straight to asset.bin. The query is cut before the last slash
  // is looked for, so "clip.mp4?sig=a/b.png" yields clip.mp4. A multi-byte character becomes one
  // underscore, not one per byte. The "\xC3\xBC" literal is split because the hex escape would
  // otherwise swallow the letters "be".
  const std::vector<Case> cases{
      {0, "photo.png", std::nullopt, "001-photo.png"},
      {0, "a.png", std::nullopt, "001-a.png"},
      {1, "a.png", std::nullopt, "002-a.png"},
      {0, std::nullopt, "https://cdn.example/u/clip.mp4?sig=a/b.png", "001-clip.mp4"},
      {0, "  ", "https://cdn.example/u/clip.mp4", "001-asset.bin"},
      {0, "\xC3\xBC" "ber.png", std::nullopt, "001-_ber.png"},
      {999, "x.bin", std::nullopt, "1000-x.bin"},
      {41, std::nullopt, std::nullopt, "042-asset.bin"},
      {0, "dir/sub/file.txt", std::nullopt, "001-file.txt"},
      {0, "x/./", std::nullopt, "001-x"},
      {0, "a/..", "https://h.example/u.bin", "001-u.bin"},
      {0, "/", std::nullopt, "001-asset.bin"},
      {0, ".", "https://h.example/p/", "001-p"},
      {0, "", "https://h.example", "001-h.example"},
      {0, std::nullopt, "https://h.example/p/..", "001-asset.bin"},
      {0, "a b+c\xE2\x82\xAC.png", std::nullopt, "001-a_b_c_.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_asset_name(c.index, c.name, c.url), c.expected)
        << c.index << " " << c.name.value_or("<none>") << " " << c.url.value_or("<none>");
  }
}

class AssetReferences : public node_test::TempDirTest {
 protected:
  // Each file holds its own name as content, so a test that reads through a link can tell which
  // input it reached. The base SetUp is not called, so dir_ must be usable before this runs.
  void SetUp() override {
    fs::create_directories(dir_ / "inputs");
    for (const char* name : {"001-a.png", "002-b.png", "003-c.png"}) {
      write_text(dir_ / "inputs" / name, name);
      paths_.push_back(dir_ / "inputs" / name);
    }
  }
  std::string p(std::size_t i) const { return paths_[i].string(); }
  // Only the path is built here. The directory is not created, so the resolver has to make it
  // before it can link anything into it.
  fs::path groups() const { return dir_ / "input-groups"; }

  std::vector<fs::path> paths_;
};

TEST_F(AssetReferences, ReferencesBecomePathsAndEverythingElseStays) {
  struct Case {
    std::string inputs;
    J expected;
  };
  // Only an object whose sole key is $asset counts as a reference. In the third case a second key
  // turns it into plain data: $asset keeps the number 0, yet the walk still goes into "other" and
  // replaces that with the path of asset 1.
  const std::vector<Case> cases{
      {R"({"image":{"$asset":1},"n":3,"s":"x"})", J{{"image", p(1)}, {"n", 3}, {"s", "x"}}},
      {R"([{"$asset":0},[{"$asset":2}],null,true])", J::array({p(0), J::array({p(2)}), nullptr, true})},
      {R"({"$asset":0,"other":{"$asset":1}})", J{{"$asset", 0}, {"other", p(1)}}},
      {R"({"deep":{"list":[{"k":{"$asset":0}}]}})", J{{"deep", {{"list", J::array({{{"k", p(0)}}})}}}}},
      {R"({"plain":{"a":1}})", J{{"plain", {{"a", 1}}}}},
      {R"("text")", J("text")},
  };
  for (const Case& c : cases) {
    // The resolver rewrites the value in place, so each case parses a fresh one.
    J value = *json::parse_untyped(c.inputs);
    Status st = resolve_asset_references(value, paths_, groups());
    ASSERT_TRUE(st) << c.inputs << ": " << st.error().message();
    EXPECT_EQ(value, c.expected) << c.inputs;
  }
}

TEST_F(AssetReferences, BadValuesAndIndicesFailWithTheirTexts) {
  struct Case {
    std::string inputs;
    std::size_t count;
    std::string error;
  };
  // The number must be written as an integer: 1.0 and 1e0 are refused although both equal one. The
  // range check is against the count of assets passed in, so index 2 of 2 fails. Inside a
  // directory list the text names $assetDirectory and not the element at fault.
  const std::vector<Case> cases{
      {R"({"$asset":1.0})", 3, "$asset must be a non-negative integer"},
      {R"({"$asset":-1})", 3, "$asset must be a non-negative integer"},
      {R"({"$asset":"1"})", 3, "$asset must be a non-negative integer"},
      {R"({"$asset":1e0})", 3, "$asset must be a non-negative integer"},
      {R"({"$asset":null})", 3, "$asset must be a non-negative integer"},
      {R"({"$asset":2})", 2, "$asset index 2 is out of range for 2 assets"},
      {R"({"x":[{"$asset":0}]})", 0, "$asset index 0 is out of range for 0 assets"},
      {R"({"$assetDirectory":0})", 3, "$assetDirectory must be an array of asset indices"},
      {R"({"$assetDirectory":[]})", 3, "$assetDirectory must contain at least one asset index"},
      {R"({"$assetDirectory":[0,-2,"x"]})", 3, "$assetDirectory must be a non-negative integer"},
      {R"({"$assetDirectory":[0,7]})", 3, "$assetDirectory index 7 is out of range for 3 assets"},
  };
  for (const Case& c : cases) {
    J value = *json::parse_untyped(c.inputs);
    // Passes just the first count paths, which is how a case sets the upper limit. The count must
    // not exceed the three files made in SetUp.
    const std::vector<fs::path> paths(paths_.begin(), paths_.begin() + static_cast<std::ptrdiff_t>(c.count));
    Status st = resolve_asset_references(value, paths, groups());
    ASSERT_FALSE(st) << c.inputs;
    EXPECT_EQ(st.error().message(), c.error) << c.inputs;
  }
}

TEST_F(AssetReferences, DirectoryGroupsHoldHardLinksAndAreReusedOnARepeat) {
  J value = *json::parse_untyped(R"({"a":{"$assetDirectory":[2,0]},"b":{"$assetDirectory":[2,0]},
                                        "c":{"$assetDirectory":[1,1]}})");
  ASSERT_TRUE(resolve_asset_references(value, paths_, groups()));
  // The group name is made of the indices in the order given, so [2,0] and [0,2] would not share a
  // name. Fields "a" and "b" ask for the same list and must both get this directory, the second
  // without failing on links that exist.
  const fs::path group = groups() / "group-2-0";
  EXPECT_EQ(value["a"], group.string());
  EXPECT_EQ(value["b"], group.string());
  EXPECT_EQ(value["c"], (groups() / "group-1-1").string());
  EXPECT_EQ(read_text(group / "003-c.png"), "003-c.png");
  EXPECT_EQ(read_text(group / "001-a.png"), "001-a.png");
  // Hard links: the same file as the download, not a copy.
  EXPECT_EQ(fs::hard_link_count(paths_[0]), 2u);
  // The count of 2 is the input plus one link, which also shows that the repeat in "b" added none.
  EXPECT_EQ(fs::hard_link_count(paths_[2]), 2u);
  EXPECT_EQ(fs::hard_link_count(paths_[1]), 2u);  // group-1-1 holds it once
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(group)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2u);
}

TEST_F(AssetReferences, NestedDirectoriesAndNamelessSourcesAreRefused) {
  fs::create_directories(dir_ / "inputs" / "folder");
  std::vector<fs::path> paths{paths_[0], dir_ / "inputs" / "folder", fs::path("/")};
  J nested = *json::parse_untyped(R"({"$assetDirectory":[0,1]})");
  Status st = resolve_asset_references(nested, paths, groups());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "asset directory references cannot contain nested directories");
  // A path that ends in a slash has an empty filename() in std::filesystem, so there is no name to
  // give the link in the group.
  std::vector<fs::path> nameless{fs::path("inputs/")};
  J bare = *json::parse_untyped(R"({"$assetDirectory":[0]})");
  st = resolve_asset_references(bare, nameless, groups());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tool input asset has no filename");
}

}  // namespace
}  // namespace node_lib::plugins
