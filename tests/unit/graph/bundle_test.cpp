/*
 * Checks the rules for a graph bundle: which paths and digests are accepted, how large it may be,
 * how much disk space must stay free, where assets are cached and how the relay client is
 * configured. Most tests are tables in which an empty error string marks an accepted row and any
 * other string must equal the message exactly. Free space is asked for through a callback, so the
 * capacity table works with chosen numbers, while one test also queries the real file system.
 * Settings come from an env::Env built from a map, so rows do not affect each other.
 */
#include "graph/bundle.hpp"

#include "graph/file_identity.hpp"
#include "platform/files/config_dir.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>

#include <map>
#include <string>
#include <vector>

namespace node_lib::graph {
namespace {

namespace fs = std::filesystem;
using protocol::GraphBundleFile;

const std::string kDigest(64, 'a');
// Also a valid digest, 63 plus 1 characters of lowercase hex. A row that pairs it with kDigest
// fails because the two differ, not because of its form.
const std::string kOther = std::string(63, 'b') + "c";

TEST(ValidateBundlePath, Table) {
  struct Case {
    std::string path;
    std::string digest;
    std::string error;  // empty: accepted
  };
  // There are two kinds of refusal. A leading slash, a leading "." or a ".." part is "invalid";
  // other text that is not one of the known names is "unsupported". An inner "." or a doubled
  // slash falls into the second kind, so such spellings are refused and not tidied up into an
  // accepted path.
  const std::vector<Case> cases = {
      {"job.json", kDigest, ""},
      {"graph.json", kDigest, ""},
      {"inputs.json", kDigest, ""},
      {"assets.json", kDigest, ""},
      {"assets/sha256/" + kDigest, kDigest, ""},
      {"./job.json", kDigest, "invalid graph bundle path: ./job.json"},
      {"sub/../job.json", kDigest, "invalid graph bundle path: sub/../job.json"},
      {"/job.json", kDigest, "invalid graph bundle path: /job.json"},
      {"..", kDigest, "invalid graph bundle path: .."},
      {"Job.json", kDigest, "unsupported graph bundle path: Job.json"},
      {"job.json/", kDigest, "unsupported graph bundle path: job.json/"},
      {"assets//sha256/" + kDigest, kDigest, "unsupported graph bundle path: assets//sha256/" + kDigest},
      {"assets/./sha256/" + kDigest, kDigest, "unsupported graph bundle path: assets/./sha256/" + kDigest},
      {"", kDigest, "unsupported graph bundle path: "},
      {"other.json", kDigest, "unsupported graph bundle path: other.json"},
      // An asset path must repeat the file's own digest, even when both digests are valid.
      {"assets/sha256/" + kOther, kDigest, "unsupported graph bundle path: assets/sha256/" + kOther},
      {"assets/sha256/" + kDigest + "0", kDigest, "unsupported graph bundle path: assets/sha256/" + kDigest + "0"},
      // The digest is judged before the path.
      {"/job.json", std::string(64, 'A'), "invalid SHA-256 digest"},
      {"job.json", std::string(63, 'a'), "invalid SHA-256 digest"},
      {"job.json", std::string(65, 'a'), "invalid SHA-256 digest"},
      {"job.json", std::string(63, 'a') + "g", "invalid SHA-256 digest"},
  };
  for (const auto& c : cases) {
    auto r = validate_bundle_path(c.path, c.digest);
    if (c.error.empty()) {
      // ASSERT ends the test at the first wrong row, because the next lines read a value that a
      // refused path does not have.
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      // The accepted path comes back exactly as it was given.
      EXPECT_EQ(r->string(), c.path);
      EXPECT_TRUE(r->is_relative());
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(BundleSizeLimit, Variable) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t limit;
  };
  // Whatever is not a positive whole number falls back to the default, including zero, surrounding
  // spaces and bytes that are not text. A leading plus is allowed. 18446744073709551615 is the
  // largest 64-bit value and is kept; one more no longer fits and gives the default instead of
  // wrapping round.
  const std::vector<Case> cases = {
      {std::nullopt, kDefaultBundleLimit},
      {"0", kDefaultBundleLimit},
      {"-5", kDefaultBundleLimit},
      {"abc", kDefaultBundleLimit},
      {" 5", kDefaultBundleLimit},
      {"5 ", kDefaultBundleLimit},
      {"", kDefaultBundleLimit},
      {"+", kDefaultBundleLimit},
      {"18446744073709551616", kDefaultBundleLimit},
      {"18446744073709551615", 18446744073709551615ull},
      {"+5", 5},
      {"12345", 12345},
      {"\xff", kDefaultBundleLimit},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // No value leaves the variable unset, which is a different case from setting it to an empty
    // string. Both end at the default.
    if (c.value) vars.emplace(std::string(kBundleLimitVariable), *c.value);
    EXPECT_EQ(bundle_size_limit(env::Env::from(vars)), c.limit) << c.value.value_or("<unset>");
  }
}

// Builds a bundle in which nothing but the sizes differ. The repeated path does not matter, since
// the capacity check accepts such lists.
std::vector<GraphBundleFile> sized(std::vector<std::uint64_t> sizes) {
  std::vector<GraphBundleFile> files;
  for (auto s : sizes) files.push_back(GraphBundleFile{"job.json", "https://x/", kDigest, s});
  return files;
}

// Captures the number by value, because the returned query outlives this call.
FreeSpaceQuery fixed_space(std::uint64_t bytes) {
  return [bytes](const fs::path&) -> Result<std::uint64_t> { return bytes; };
}

TEST(ValidateBundleCapacity, LimitsAndFreeSpace) {
  const auto limit5 = env::Env::from({{std::string(kBundleLimitVariable), "+5"}});
  const std::uint64_t big = UINT64_MAX;
  struct Case {
    std::vector<std::uint64_t> sizes;
    env::Env env;
    std::uint64_t free;
    std::string error;
  };
  // The limit is inclusive: 2 + 3 = 5 passes and 2 + 4 = 6 does not. An overflowing sum is
  // reported as such even though its first file alone exceeds the limit of 5. Free space must
  // cover the bundle plus the margin of 1073741824 bytes: for 100 bytes, margin + 100 passes and
  // margin + 99 = 1073741923 fails. The message names the full free space, without taking the
  // margin off.
  const std::vector<Case> cases = {
      {{2, 3}, limit5, big, ""},
      {{2, 4}, limit5, big, "graph bundle requires 6 bytes, above the node limit of 5 bytes"},
      {{UINT64_MAX, 1}, limit5, big, "graph bundle size overflow"},
      {{}, env::Env(), kFreeSpaceMargin, ""},
      {{}, env::Env(), kFreeSpaceMargin - 1,
       "graph bundle requires 0 bytes but the node has only 1073741823 bytes available"},
      {{100}, env::Env(), kFreeSpaceMargin + 100, ""},
      {{100}, env::Env(), kFreeSpaceMargin + 99,
       "graph bundle requires 100 bytes but the node has only 1073741923 bytes available"},
      {{kDefaultBundleLimit}, env::Env(), big, ""},
      {{kDefaultBundleLimit, 1}, env::Env(), big,
       "graph bundle requires 107374182401 bytes, above the node limit of 107374182400 bytes"},
  };
  for (const auto& c : cases) {
    // The path need not exist, as fixed_space ignores it.
    auto r = validate_bundle_capacity(sized(c.sizes), "/nowhere", c.env, fixed_space(c.free));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ValidateBundleCapacity, FailedQueryAndRealFileSystem) {
  const FreeSpaceQuery failing = [](const fs::path&) -> Result<std::uint64_t> { return make_error("disk gone"); };
  auto failed = validate_bundle_capacity(sized({1}), "/x", env::Env(), failing);
  ASSERT_FALSE(failed);
  // The query's own error is passed on unchanged and is not taken for a lack of space.
  EXPECT_EQ(failed.error().message(), "disk gone");

  node_test::TempDir dir;
  auto space = available_bytes(dir.path());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(*space, 0u);
  // A missing directory is an error, not a size of zero.
  EXPECT_FALSE(available_bytes(dir / "missing"));
  // The real query: a bundle larger than any disk cannot fit.
  auto r = validate_bundle_capacity(sized({kDefaultBundleLimit}), dir.path(), env::Env());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("graph bundle requires 107374182400 bytes but the node has only "));
}

TEST(AssetCacheRoot, TheOverrideElseTheUsersCacheBaseNeverAMacFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    fs::path root;
  };
  // The override wins over the other variables and is used as it stands, so an empty one yields a
  // relative path. XDG_CACHE_HOME is treated more strictly: an empty or relative value is ignored
  // and the folder below HOME is used.
  const std::vector<Case> cases = {
      {{{"OSTREL_NODE_GRAPH_CACHE", "/c"}, {"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/c/assets/sha256"},
      {{{"OSTREL_NODE_GRAPH_CACHE", ""}}, "assets/sha256"},
      {{{"HOME", "/h"}}, "/h/.cache/ostrel-node/graph-assets-v1/sha256"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x/cache"}}, "/x/cache/ostrel-node/graph-assets-v1/sha256"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "relative"}}, "/h/.cache/ostrel-node/graph-assets-v1/sha256"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}, "/h/.cache/ostrel-node/graph-assets-v1/sha256"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asset_cache_root(env::Env::from(c.vars)), c.root) << c.root;
  }
  // Without HOME: the account's home directory, as for the configuration directory.
  const auto no_home = env::Env::from({{"TMPDIR", "/t"}});
  const Result<fs::path> caches = platform::user_cache_base(no_home);
  ASSERT_TRUE(caches) << caches.error().message();
  EXPECT_EQ(asset_cache_root(no_home), *caches / "ostrel-node" / "graph-assets-v1" / "sha256");
  // Expected on macOS too, where the usual place would be Library/Caches.
  EXPECT_EQ(caches->filename(), ".cache");
}

TEST(RelayClient, NeverFollowsRedirects) {
  auto client = relay_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().max_redirects, 0u);
  // 3,600,000 milliseconds is one hour for this timeout, while the connect timeout below is left
  // unset.
  EXPECT_EQ(client->options().timeout, std::chrono::milliseconds(3'600'000));
  EXPECT_FALSE(client->options().connect_timeout);
  EXPECT_TRUE(client->options().roots.is_builtin());
}

TEST(FormatDigest, Hex) {
  const std::vector<unsigned char> bytes = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte gives two lowercase digits with the leading zero kept, so 0x0f becomes "0f" and four
  // bytes give eight characters.
  EXPECT_EQ(format_digest(bytes), "000fa0ff");
  EXPECT_EQ(format_digest({}), "");
  EXPECT_TRUE(is_sha256_hex(kDigest));
  // Uppercase hex is refused, so a digest has one spelling and can be compared as plain text.
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'F')));
}

}  // namespace
}  // namespace node_lib::graph
