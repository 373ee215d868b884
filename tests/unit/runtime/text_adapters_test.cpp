/*
 * Tests how text adapters are found and verified on disk. An adapter is a directory named by the
 * SHA-256 of its manifest.json, and the manifest declares the base model, the files and their
 * digests. Tests install adapters below a temporary root, damage or rearrange them, and then call
 * the inventory, which silently skips what does not verify, or the resolver, which returns the
 * weights path or a precise error. The last tests take the building blocks one by one: manifest
 * decoding, digest form, file hashing, confinement and the rule for declared paths.
 */
#include "runtime/text_adapters.hpp"

#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_adapter_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace node_lib::ostrel {
namespace {

namespace fs = std::filesystem;
using node_test::AdapterFile;
using node_test::adapter_manifest;
using node_test::install_adapter;
using node_test::install_weights_adapter;
using node_test::write_text;

constexpr std::string_view kInvalidDeclaration = "ADAPTER_MANIFEST_INVALID: invalid file declaration";
constexpr std::string_view kNotRegular = "ADAPTER_MANIFEST_INVALID: adapter file must be a regular non-symlink";
constexpr std::string_view kEscapes = "ADAPTER_MANIFEST_INVALID: adapter file escapes the configured root";
constexpr std::string_view kDigestInvalid = "ADAPTER_DIGEST_INVALID: manifest digest must be lowercase SHA-256";
constexpr std::string_view kNotConfined = "ADAPTER_MANIFEST_INVALID: adapter directory must be confined";
// A missing file is reported with the system's own text and no ADAPTER_ code, whichever check runs
// into it.
constexpr std::string_view kNoSuchFile = "No such file or directory (os error 2)";

std::string upper(std::string s) {
  // The parameter is unsigned char because std::toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Runs the listing as a caller would, with the root taken from an environment variable; without a
// root the variable is left unset. A listing that does not finish yields a marker entry, so it
// cannot pass for an empty inventory.
std::vector<protocol::TextAdapterCapability> inventory(std::optional<fs::path> root) {
  std::map<std::string, std::string, std::less<>> vars;
  if (root) vars.emplace(std::string(kAdapterRootVariable), root->string());
  auto listed = node_test::run_async(text_adapter_capabilities(env::Env::from(vars)));
  return listed.value_or(std::vector<protocol::TextAdapterCapability>{{"did not finish", ""}});
}

// The root and the outside directory are siblings, so whatever is stored outside can be reached
// from the root only by a link or by climbing out.
class TextAdapters : public node_test::TempDirTest {
 protected:
  fs::path root() const { return dir_.path() / "adapters"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
  }
};

TEST_F(TextAdapters, InventoryListsOnlyVerifiedAdaptersSortedByDigest) {
  const std::string first = install_weights_adapter(root(), "base-a", "weights one");
  const std::string second = install_weights_adapter(root(), "base-b", "weights two");
  // A plain file, a non-hex directory, a link to a valid adapter, an upper-case copy of one, and an
  // adapter whose weights changed after installation.
  write_text(root() / std::string(64, 'f'), "not a directory");
  fs::create_directories(root() / "not-a-digest");
  const std::string elsewhere = install_weights_adapter(outside(), "base-c");
  fs::create_directory_symlink(outside() / elsewhere, root() / elsewhere);
  fs::copy(root() / first, root() / upper(first), fs::copy_options::recursive);
  const std::string changed = install_weights_adapter(root(), "base-d", "original");
  // The manifest is untouched and still matches the directory name; only hashing the weights
  // reveals the change.
  write_text(root() / changed / "adapter.safetensors", "tampered");

  std::vector<protocol::TextAdapterCapability> expected{{first, "base-a"}, {second, "base-b"}};
  // The digests come from hashing, so their order does not follow the order of installation and
  // the expected list has to be sorted too.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.manifest_sha256 < b.manifest_sha256; });
  EXPECT_EQ(inventory(root()), expected);
  EXPECT_EQ(list_text_adapters(root()), expected);
}

TEST_F(TextAdapters, InventoryIsEmptyWithoutAUsableRoot) {
  const std::string digest = install_weights_adapter(root(), "base-a");
  EXPECT_TRUE(inventory(std::nullopt).empty());
  EXPECT_TRUE(inventory(dir_.path() / "missing").empty());
  EXPECT_TRUE(inventory(root() / digest / "manifest.json").empty());
  // The same root does list its adapter, so the empty results above come from the roots given and
  // not from a broken adapter.
  EXPECT_EQ(inventory(root()).size(), 1U);
}

TEST_F(TextAdapters, ResolvesTheVerifiedWeightsPath) {
  const std::string digest = install_weights_adapter(root(), "base-a");
  // The reference holds the manifest digest, the base model and an optional third member, which is
  // left unset here.
  auto weights = resolve_text_adapter_from_root(root(), {digest, "base-a", std::nullopt});
  ASSERT_TRUE(weights.ok()) << weights.error().message();
  EXPECT_EQ(*weights, root() / digest / "adapter.safetensors");

  auto manifest = read_adapter_manifest_from_root(root(), digest);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->adapter_dir, root() / digest);
  EXPECT_EQ(manifest->manifest.base_model_alias, "base-a");
  ASSERT_EQ(manifest->manifest.files.size(), 1U);
  // The adapter was installed without explicit contents, so the declared digest is that of the
  // fixture's default text, "weights".
  EXPECT_EQ(manifest->manifest.files[0].sha256, sha256_hex("weights"));
}

// One way to break an adapter, with the exact message expected. The setup runs inside the loop,
// not when the table is built, because it needs the directories made for its case.
struct ErrorCase {
  std::string name;
  // Builds the adapter under the root and returns the reference to resolve.
  std::function<protocol::TextAdapterReference(const fs::path& root, const fs::path& outside)> setup;
  std::string error;
};

protocol::TextAdapterReference ref(std::string digest, std::string base = "base") {
  return {std::move(digest), std::move(base), std::nullopt};
}

// An adapter whose one declared file lies at `declared`; the weights come from weights_file.
protocol::TextAdapterReference declaring(const fs::path& root, std::string declared) {
  // The declared path goes into the JSON unescaped, so a backslash has to arrive already doubled:
  // the C++ literal "sub\\\\c.json" is sub\\c.json in the manifest and decodes to sub\c.json. The
  // digest is that of "x", the content of sub/c.json, so "./sub/c.json" names a real file with the
  // right digest and is refused for its form alone.
  const std::string manifest = "{\"base_model_alias\":\"base\",\"files\":[{\"path\":\"" + declared +
                               "\",\"role\":\"config\",\"sha256\":\"" + sha256_hex("x") + "\"}]," +
                               "\"weights_file\":\"w.bin\",\"weights_sha256\":\"" + sha256_hex("w") + "\"}";
  return ref(install_adapter(root, manifest, {{"w.bin", "", "w"}, {"sub/c.json", "", "x"}}));
}

TEST_F(TextAdapters, EachCheckFailsWithItsCode) {
  // The digest is checked for form before the disk is touched. "../" plus 61 letters has the right
  // length of 64 and fails on its characters, so a digest can never act as a path.
  const std::vector<ErrorCase> cases = {
      {"upper-case digest of an existing directory",
       [](const fs::path& r, const fs::path&) {
         const std::string d = install_weights_adapter(r, "base");
         // The directory exists under the upper-case name, so the error must come from the form of
         // the digest and not from a failed lookup.
         fs::rename(r / d, r / upper(d));
         return ref(upper(d));
       },
       std::string(kDigestInvalid)},
      {"short digest", [](const fs::path&, const fs::path&) { return ref("abc"); }, std::string(kDigestInvalid)},
      {"digest naming a path", [](const fs::path&, const fs::path&) { return ref("../" + std::string(61, 'a')); },
       std::string(kDigestInvalid)},
      {"no such adapter", [](const fs::path&, const fs::path&) { return ref(std::string(64, 'a')); },
       std::string(kNoSuchFile)},
      {"adapter directory is a link",
       [](const fs::path& r, const fs::path& out) {
         // The linked adapter is valid in itself; it is refused because its directory entry is a
         // link.
         const std::string d = install_weights_adapter(out, "base");
         fs::create_directory_symlink(out / d, r / d);
         return ref(d);
       },
       std::string(kNotConfined)},
      {"adapter entry is a file",
       [](const fs::path& r, const fs::path&) {
         // The name has the form of a digest, so this gets past the digest check and fails on the
         // type of the entry.
         write_text(r / std::string(64, 'b'), "{}");
         return ref(std::string(64, 'b'));
       },
       std::string(kNotConfined)},
      {"manifest changed by one space",
       [](const fs::path& r, const fs::path&) {
         const std::string d = install_weights_adapter(r, "base");
         // A trailing space leaves the JSON meaning the same but changes the digest, which covers
         // the raw bytes of the file.
         write_text(r / d / "manifest.json", node_test::read_text(r / d / "manifest.json") + " ");
         return ref(d);
       },
       "ADAPTER_MANIFEST_MISMATCH: manifest digest verification failed"},
      {"manifest is a link to a regular file",
       [](const fs::path& r, const fs::path&) {
         const std::string d = install_weights_adapter(r, "base");
         // The link leads to the unchanged manifest in the same directory, so its digest would
         // still match; being a link is enough to fail.
         fs::rename(r / d / "manifest.json", r / d / "real.json");
         fs::create_symlink("real.json", r / d / "manifest.json");
         return ref(d);
       },
       std::string(kNotRegular)},
      {"manifest missing",
       [](const fs::path& r, const fs::path&) {
         const std::string d = install_weights_adapter(r, "base");
         fs::remove(r / d / "manifest.json");
         return ref(d);
       },
       std::string(kNoSuchFile)},
      {"manifest is not JSON",
       [](const fs::path& r, const fs::path&) { return ref(install_adapter(r, "{\"base_model_alias\":", {})); },
       "EOF while parsing a value at line 1 column 20"},
      {"manifest without a base model",
       [](const fs::path& r, const fs::path&) { return ref(install_adapter(r, "{\"files\":[]}", {})); },
       "missing field `base_model_alias` at line 1 column 12"},
      {"parent component", [](const fs::path& r, const fs::path&) { return declaring(r, "sub/../w.bin"); },
       std::string(kInvalidDeclaration)},
      {"climbing out", [](const fs::path& r, const fs::path&) { return declaring(r, "../outside/c.json"); },
       std::string(kInvalidDeclaration)},
      {"absolute path", [](const fs::path& r, const fs::path&) { return declaring(r, "/etc/hostname"); },
       std::string(kInvalidDeclaration)},
      {"leading current directory", [](const fs::path& r, const fs::path&) { return declaring(r, "./sub/c.json"); },
       std::string(kInvalidDeclaration)},
      {"backslash", [](const fs::path& r, const fs::path&) { return declaring(r, "sub\\\\c.json"); },
       std::string(kInvalidDeclaration)},
      {"empty path", [](const fs::path& r, const fs::path&) { return declaring(r, ""); },
       std::string(kInvalidDeclaration)},
      {"declared file missing", [](const fs::path& r, const fs::path&) { return declaring(r, "sub/none.json"); },
       std::string(kNoSuchFile)},
      {"declared file is a directory", [](const fs::path& r, const fs::path&) { return declaring(r, "sub"); },
       std::string(kNotRegular)},
      {"malformed file digest",
       [](const fs::path& r, const fs::path&) {
         const std::vector<AdapterFile> files{{"w.bin", "weights", "w"}};
         std::string manifest = adapter_manifest("base", files);
         const std::string digest = sha256_hex("w");
         // The digest is altered before installation, so the directory is named after the altered
         // manifest and the manifest check passes. The file itself matches; only the upper-case
         // spelling is refused.
         manifest.replace(manifest.find(digest), digest.size(), upper(digest));
         return ref(install_adapter(r, manifest, files));
       },
       std::string(kInvalidDeclaration)},
      {"declared file changed",
       [](const fs::path& r, const fs::path&) {
         const std::vector<AdapterFile> files{{"w.bin", "weights", "w"}, {"c.json", "config", "{}"}};
         const std::string d = install_adapter(r, adapter_manifest("base", files), files);
         // The weights are intact. Files in other roles are verified as well, so a changed config
         // is enough to refuse the adapter.
         write_text(r / d / "c.json", "{ }");
         return ref(d);
       },
       "ADAPTER_FILE_MISMATCH: declared file digest verification failed"},
      {"declared file is a link inside the adapter",
       [](const fs::path& r, const fs::path&) {
         const std::vector<AdapterFile> files{{"w.bin", "weights", "w"}, {"link.bin", "config", "w"}};
         const std::string manifest = adapter_manifest("base", files);
         // Only the first file is installed, which leaves the name link.bin free for the link. Its
         // target holds the same "w", so the digest would match and only the link is at fault.
         const std::string d = install_adapter(r, manifest, {files[0]});
         fs::create_symlink("w.bin", r / d / "link.bin");
         return ref(d);
       },
       std::string(kNotRegular)},
      {"link escaping through a sub-directory",
       [](const fs::path& r, const fs::path& out) {
         write_text(out / "w.bin", "w");
         const std::vector<AdapterFile> files{{"sub/w.bin", "weights", "w"}};
         const std::string d = install_adapter(r, adapter_manifest("base", files), {});
         // The last component is a regular file with the right digest, so a look at the file alone
         // would accept it. The resolved location, which lies outside the adapter, is what fails.
         fs::create_directory_symlink(out, r / d / "sub");
         return ref(d);
       },
       std::string(kEscapes)},
      {"link to a sibling adapter's directory",
       [](const fs::path& r, const fs::path&) {
         const std::string other = install_weights_adapter(r, "other", "w");
         const std::vector<AdapterFile> files{{"sub/adapter.safetensors", "weights", "w"}};
         const std::string d = install_adapter(r, adapter_manifest("base", files), {});
         // The target is still below the adapter root. Files must therefore stay inside their own
         // adapter's directory, not just inside the root.
         fs::create_directory_symlink(r / other, r / d / "sub");
         return ref(d);
       },
       std::string(kEscapes)},
      {"no weights declaration",
       [](const fs::path& r, const fs::path&) {
         // A weights_file without weights_sha256 does not count as a declaration, and no file has
         // the role "weights".
         const std::vector<AdapterFile> files{{"w.bin", "config", "w"}};
         return ref(install_adapter(r, adapter_manifest("base", files, ",\"weights_file\":\"w.bin\""), files));
       },
       "ADAPTER_MANIFEST_INVALID: weights declaration is missing"},
      {"a capital W does not mark the weights",
       [](const fs::path& r, const fs::path&) {
         // Roles are compared with regard to case, so "Weights" is just another role.
         const std::vector<AdapterFile> files{{"w.bin", "Weights", "w"}};
         return ref(install_adapter(r, adapter_manifest("base", files), files));
       },
       "ADAPTER_MANIFEST_INVALID: weights declaration is missing"},
      {"malformed weights digest",
       [](const fs::path& r, const fs::path&) {
         // With both members present, a malformed digest gets a different message from a missing
         // declaration.
         const std::vector<AdapterFile> files{{"w.bin", "config", "w"}};
         return ref(install_adapter(
             r, adapter_manifest("base", files, ",\"weights_file\":\"w.bin\",\"weights_sha256\":\"abc\""), files));
       },
       "ADAPTER_MANIFEST_INVALID: invalid weights declaration"},
      {"weights path climbing out",
       [](const fs::path& r, const fs::path&) {
         // The path in weights_file is held to the same form as the paths in the files list, and
         // no file needs to exist for that refusal.
         return ref(install_adapter(
             r, "{\"base_model_alias\":\"base\",\"weights_file\":\"../w.bin\",\"weights_sha256\":\"" + sha256_hex("w") + "\"}",
             {}));
       },
       std::string(kInvalidDeclaration)},
      {"weights changed",
       [](const fs::path& r, const fs::path&) {
         // The digest declared is that of "w" but the file holds "v". Weights named outside the
         // files list have a mismatch code of their own.
         return ref(install_adapter(
             r, "{\"base_model_alias\":\"base\",\"weights_file\":\"w.bin\",\"weights_sha256\":\"" + sha256_hex("w") + "\"}",
             {{"w.bin", "", "v"}}));
       },
       "ADAPTER_WEIGHTS_MISMATCH: weights digest verification failed"},
      {"another base model",
       [](const fs::path& r, const fs::path&) { return ref(install_weights_adapter(r, "base"), "base "); },
       "ADAPTER_BASE_MODEL_MISMATCH: requested base model does not match manifest"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ErrorCase& c = cases[i];
    // Several cases install the same adapter and so get the same digest. A numbered directory for
    // each case keeps one case's damage out of the next.
    const fs::path r = root() / std::to_string(i);
    const fs::path out = outside() / std::to_string(i);
    fs::create_directories(r);
    fs::create_directories(out);
    const protocol::TextAdapterReference reference = c.setup(r, out);
    // The last case asks for "base " where the manifest says "base": model names are compared
    // exactly, without trimming.
    auto resolved = resolve_text_adapter_from_root(r, reference);
    ASSERT_FALSE(resolved.ok()) << c.name;
    EXPECT_EQ(resolved.error().message(), c.error) << c.name;
  }
}

TEST_F(TextAdapters, AcceptedDeclarations) {
  struct Case {
    std::string name;
    std::string manifest_tail;  // members after the base model
    std::vector<AdapterFile> files;
    std::string weights;        // expected path, relative to the adapter directory
  };
  const std::string w = sha256_hex("w");
  // A file with the role "weights" takes precedence: in the second case weights_file names a file
  // that does not exist, yet the adapter resolves. That case also declares one path twice, which
  // is allowed, and the third has an unknown member "notes", which is ignored.
  const std::vector<Case> cases = {
      {"current directory in the middle", ",\"files\":[{\"path\":\"sub/./w.bin\",\"role\":\"weights\",\"sha256\":\"" + w + "\"}]",
       {{"sub/w.bin", "", "w"}}, "sub/./w.bin"},
      {"weights role before weights_file",
       ",\"weights_file\":\"missing.bin\",\"weights_sha256\":\"" + std::string(64, '0') +
           "\",\"files\":[{\"path\":\"w.bin\",\"role\":\"config\",\"sha256\":\"" + w +
           "\"},{\"path\":\"w.bin\",\"role\":\"weights\",\"sha256\":\"" + w + "\"}]",
       {{"w.bin", "", "w"}}, "w.bin"},
      {"weights_file pair without files", ",\"weights_file\":\"w.bin\",\"weights_sha256\":\"" + w + "\",\"notes\":[1]",
       {{"w.bin", "", "w"}}, "w.bin"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path r = root() / std::to_string(i);
    fs::create_directories(r);
    // Each tail begins with a comma because it continues the object after the base model.
    const std::string d = install_adapter(r, "{\"base_model_alias\":\"base\"" + c.manifest_tail + "}", c.files);
    auto resolved = resolve_text_adapter_from_root(r, ref(d));
    ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.error().message();
    // Compared as text, so the "./" in the middle has to come back just as it was declared.
    EXPECT_EQ(resolved->string(), (r / d).string() + "/" + c.weights) << c.name;
  }
}

TEST_F(TextAdapters, LinksThatStayInsideTheAdapterAreFollowed) {
  const std::vector<AdapterFile> files{{"alias/w.bin", "weights", "w"}};
  // The file is stored under real/ but declared under alias/, a name that exists only once the
  // link is made.
  const std::string d = install_adapter(root(), adapter_manifest("base", files), {{"real/w.bin", "", "w"}});
  // A relative link target is resolved from the link's own directory, so this stays inside the
  // adapter.
  fs::create_directory_symlink("real", root() / d / "alias");
  auto resolved = resolve_text_adapter_from_root(root(), ref(d));
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  // The returned path keeps the declared name; resolving the link serves the check alone.
  EXPECT_EQ(*resolved, root() / d / "alias/w.bin");
}

TEST_F(TextAdapters, BaseModelMismatchStillListsTheAdapter) {
  const std::string d = install_weights_adapter(root(), "base-a");
  auto resolved = resolve_text_adapter_from_root(root(), ref(d, "base-b"));
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message(), "ADAPTER_BASE_MODEL_MISMATCH: requested base model does not match manifest");
  // The inventory has no requested model to compare with, so it lists the adapter under the model
  // its manifest names.
  EXPECT_EQ(list_text_adapters(root()), (std::vector<protocol::TextAdapterCapability>{{d, "base-a"}}));
}

TEST(AdapterManifest, ReadsEitherNameOfTheBaseModel) {
  struct Case {
    std::string text;
    std::string base_or_error;
    bool ok;
  };
  // The positions are part of the contract. A missing field shows up at the closing brace:
  // {"files":[]} has 12 characters, hence column 12. Both names fill one field, so the second key
  // counts as a duplicate, at column 39 where that key ends. The first error in reading order
  // wins, as the two cases with a bad model and bad files show.
  const std::vector<Case> cases = {
      {R"({"base_model_alias":"m1"})", "m1", true},
      {R"({"base_model_id":"m2","unknown":{"x":[1]}})", "m2", true},
      {R"({"weights_file":null,"base_model_id":"m3","files":[]})", "m3", true},
      {R"({"files":[]})", "missing field `base_model_alias` at line 1 column 12", false},
      {R"({"base_model_alias":"a","base_model_id":"b"})", "duplicate field `base_model_alias` at line 1 column 39", false},
      {R"({"base_model_alias":1})", "invalid type: integer `1`, expected a string at line 1 column 21", false},
      {R"({"files":{},"base_model_alias":1})",
       "invalid type: map, expected a sequence at line 1 column 9", false},
      {R"({"base_model_alias":1,"files":{}})", "invalid type: integer `1`, expected a string at line 1 column 21", false},
      {R"({"base_model_alias":"m","files":[{"path":"a","role":"weights"}]})",
       "missing field `sha256` at line 1 column 62", false},
      {R"({"base_model_alias":"m","files":null})", "invalid type: null, expected a sequence at line 1 column 36", false},
      {R"([])", "invalid type: sequence, expected struct LocalAdapterManifest at line 1 column 0", false},
  };
  for (const Case& c : cases) {
    auto m = decode_adapter_manifest(c.text);
    if (c.ok) {
      ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
      EXPECT_EQ(m->base_model_alias, c.base_or_error);
    } else {
      ASSERT_FALSE(m.ok()) << c.text;
      EXPECT_EQ(m.error().message(), c.base_or_error) << c.text;
    }
  }
}

TEST(AdapterDigest, OnlyLowerCaseHexOfSixtyFourDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_sha256_digest(good));
  EXPECT_TRUE(is_sha256_digest(sha256_hex("x")));
  // Besides wrong lengths and upper case, "g" and "/" are the characters just after "f" and just
  // before "0", which catches a range check that is off by one.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string(63, 'a') + "/", std::string()}) {
    EXPECT_FALSE(is_sha256_digest(bad)) << bad;
  }
}

TEST_F(TextAdapters, FileDigestStreamsWholeFiles) {
  // Two full reads and a short one of 17 bytes, so a digest that stops early or hashes stale
  // buffer contents would differ.
  std::string big(kDigestReadSize * 2 + 17, '\0');
  // The product is cut down to a byte, giving 0, 31, 62 and so on, with 279 wrapping to 23. Zero
  // bytes occur in the data and must not end the hashing.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_text(dir_ / "big", big);
  write_text(dir_ / "empty", "");
  EXPECT_EQ(file_sha256(dir_ / "big").value(), sha256_hex(big));
  // An empty file has a digest and is no error. The value is written out, so this check does not
  // rest on sha256_hex.
  EXPECT_EQ(file_sha256(dir_ / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = file_sha256(dir_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), kNoSuchFile);
}

TEST_F(TextAdapters, ConfinedRegularFileRule) {
  write_text(dir_ / "a.txt", "a");
  fs::create_directories(dir_ / "inner");
  fs::create_directories(dir_ / "inner-other");
  write_text(dir_ / "inner-other" / "b.txt", "b");
  fs::create_symlink("a.txt", dir_ / "link.txt");
  // The plain case has to pass first; otherwise the refusals below could come from a rule that
  // accepts nothing.
  EXPECT_TRUE(require_confined_regular_file(dir_.path(), dir_ / "a.txt").ok());
  struct Case {
    fs::path dir;
    fs::path file;
    std::string error;
  };
  // A link is refused even when its target lies in the same directory. "inner/../a.txt" starts
  // with the right directory but resolves to its parent, so the check must work on resolved paths.
  // A missing directory is an error even though the file exists.
  const std::vector<Case> cases = {
      {dir_.path(), dir_ / "link.txt", std::string(kNotRegular)},
      {dir_.path(), dir_ / "inner", std::string(kNotRegular)},
      {dir_.path(), dir_ / "none", std::string(kNoSuchFile)},
      // Compared by components: "inner-other" is not inside "inner".
      {dir_ / "inner", dir_ / "inner-other" / "b.txt", std::string(kEscapes)},
      {dir_ / "inner", dir_ / "inner" / ".." / "a.txt", std::string(kEscapes)},
      {dir_ / "gone", dir_ / "a.txt", std::string(kNoSuchFile)},
  };
  for (const Case& c : cases) {
    auto checked = require_confined_regular_file(c.dir, c.file);
    ASSERT_FALSE(checked.ok()) << c.file;
    EXPECT_EQ(checked.error().message(), c.error) << c.file;
  }
}

TEST_F(TextAdapters, DeclaredPathRule) {
  fs::create_directories(dir_ / "sub");
  write_text(dir_ / "sub" / "w.bin", "w");
  // Taken by value because the list holds character pointers, from which each string has to be
  // made.
  for (const std::string good : {"sub/w.bin", "sub/./w.bin", "sub//w.bin"}) {
    auto p = declared_adapter_path(dir_.path(), good);
    ASSERT_TRUE(p.ok()) << good << ": " << p.error().message();
    // Compared as strings because path comparison ignores doubled separators and would not notice
    // "sub//w.bin" being rewritten.
    EXPECT_EQ(p->string(), dir_.path().string() + "/" + good);
  }
  // A "." is accepted in the middle of a path but not at its start, and ".." is refused even where
  // it leads back to the real file. The explicit length 11 keeps the zero byte and the "x" after
  // it; without it the string would end at "sub/w.bin", which is a good path.
  for (const std::string& bad : {std::string(), std::string("."), std::string("./sub/w.bin"), std::string(".."),
                                 std::string("sub/../sub/w.bin"), std::string("/sub/w.bin"), std::string("sub\\w.bin"),
                                 std::string("sub/w.bin\0x", 11)}) {
    auto p = declared_adapter_path(dir_.path(), bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().message(), kInvalidDeclaration) << bad;
  }
}

}  // namespace
}  // namespace node_lib::ostrel
