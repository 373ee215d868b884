// Artifacts named in a run manifest, their content types and names, and the manifest's sanitising.
#include "plugins/tool_artifacts.hpp"

#include "platform/net/http_client.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/json_untyped.hpp"
#include "testing/async_result.hpp"
#include "testing/temp_dir.hpp"
#include "testing/upload_redirects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node_lib::plugins {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using node_test::write_text;

// The text after the last dot decides, whatever its case: a.tar.gz is looked up as gz and falls
// back. A name that merely starts with its one dot has no extension, so .png falls back, while
// ..png has "." as its stem and counts as an image.
TEST(ToolContentType, ExtensionTableCaseFoldedAndFallback) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"report.md", "text/markdown"}, {"A.PNG", "image/png"},         {"x.jpg", "image/jpeg"},
      {"x.JpEg", "image/jpeg"},       {"x.webp", "image/webp"},       {"x.exr", "image/x-exr"},
      {"x.mp4", "video/mp4"},         {"x.mov", "video/quicktime"},   {"x.csv", "text/csv"},
      {"x.json", "application/json"}, {"x.gltf", "model/gltf+json"},  {"x.glb", "model/gltf-binary"},
      {"x.obj", "model/obj"},         {"x.ply", "model/ply"},         {"x.flo", "application/x-middlebury-flow"},
      {"a.tar.gz", "application/octet-stream"}, {".png", "application/octet-stream"},
      {"png", "application/octet-stream"},      {"x.", "application/octet-stream"},
      {"..png", "image/png"},                   {".hidden.md", "text/markdown"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for_name(name), type) << name;
}

// Items are given as JSON text, so a test can mix well-formed entries with ones of the wrong type.
// Paths are absolute because the manifest names real files in the test's directory.
class ToolArtifacts : public node_test::TempDirTest {
 protected:
  std::vector<std::pair<ToolArtifact, fs::path>> parse(const std::string& items) {
    // The parse result is dereferenced unchecked, so the items have to be valid JSON even where
    // their contents are wrong.
    return parse_artifacts(*json::parse_untyped(R"({"artifacts":{"items":)" + items + "}}"));
  }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
};

// Nine items go in and four come out, in manifest order. Dropped without an error are a missing
// file, a blank path, a numeric path, an item with no path and a bare number.
TEST_F(ToolArtifacts, FileItemsTakeNameKindLabelTypeShaAndSize) {
  write_text(dir_ / "report.md", "# hi");
  write_text(dir_ / "shot.PNG", "png!");
  write_text(dir_ / "data.bin", "");
  const std::string items = "[" +
      J{{"path", at("report.md")}, {"name", "report.md"}}.dump() + "," +
      J{{"path", at("report.md")}, {"content_type", ""}, {"kind", ""}}.dump() + "," +
      J{{"path", at("shot.PNG")}, {"content_type", 5}, {"contentType", "x/y"}, {"label", "Shot"},
        {"sha256", "ABC"}}.dump() + "," +
      J{{"path", at("data.bin")}, {"contentType", "x/y"}, {"label", 3}, {"kind", "mask"}}.dump() + "," +
      J{{"path", at("missing.png")}}.dump() + "," +
      J{{"path", "   "}}.dump() + "," + J{{"path", 7}}.dump() + "," + J{{"name", "x"}}.dump() + ",3]";
  const auto got = parse(items);
  ASSERT_EQ(got.size(), 4u);
  const ToolArtifact& a = got[0].first;
  EXPECT_EQ(a.name, "report.md");
  EXPECT_EQ(a.kind, "file");
  EXPECT_EQ(a.content_type, "text/markdown");
  // The size comes from the file on disk: "# hi" is four bytes.
  EXPECT_EQ(a.bytes, 4u);
  // What the manifest leaves out stays unset; in particular no checksum is computed for the file.
  EXPECT_FALSE(a.label || a.url || a.sha256 || a.metadata);
  EXPECT_EQ(got[0].second, dir_ / "report.md");
  EXPECT_EQ(got[1].first.name, "report.md");  // the path's final component
  // An empty string is still a string, so it is kept as given and neither the extension nor the
  // default kind "file" steps in.
  EXPECT_EQ(got[1].first.content_type, "");
  EXPECT_EQ(got[1].first.kind, "");
  // A content_type of the wrong type also hides contentType: the item's "x/y" is passed over,
  // while data.bin, which has no content_type at all, gets it.
  EXPECT_EQ(got[2].first.content_type, "image/png");  // a non-string content_type: the extension decides
  EXPECT_EQ(got[2].first.label, "Shot");
  // Taken over exactly as the manifest states it; "ABC" could not be a real digest of the file.
  EXPECT_EQ(got[2].first.sha256, "ABC");
  EXPECT_EQ(got[3].first.content_type, "x/y");
  EXPECT_EQ(got[3].first.kind, "mask");
  // A label that is not a string counts as absent.
  EXPECT_FALSE(got[3].first.label);
  EXPECT_EQ(got[3].first.bytes, 0u);
}

// Each file's name is a prefix, a dash and its relative path with unsuitable characters replaced.
// The prefix is the label, or the item's name if there is no label. A label of the wrong type
// gives "artifact" and does not fall back to the name, as the third item shows.
TEST_F(ToolArtifacts, DirectoryItemsListEveryFileSortedWithRelativePathsAndPrefixedNames) {
  fs::create_directories(dir_ / "frames/a");
  write_text(dir_ / "frames/a/2.png", "22");
  write_text(dir_ / "frames/a/10.png", "1010");
  write_text(dir_ / "frames/b.png", "b");
  write_text(dir_ / "frames/c d+\xC3\xA9.txt", "c");
  fs::create_directories(dir_ / "frames/empty");
  // The link points back at its own parent. It also adds no entries to the listings of frames/a
  // below, which stay at two files each.
  fs::create_directory_symlink(dir_ / "frames/a", dir_ / "frames/a/loop");  // must not walk forever
  fs::create_directories(dir_ / "none");
  const auto got = parse("[" + J{{"path", at("frames")}, {"label", "Frames"}, {"name", "ignored"}}.dump() + "," +
                         J{{"path", at("none")}}.dump() + "," +
                         J{{"path", at("frames/a")}, {"label", 5}, {"name", "n"}}.dump() + "," +
                         J{{"path", at("frames/a")}, {"name", "n"}}.dump() + "]");
  std::vector<std::string> names;
  std::vector<std::string> relative;
  for (const auto& [artifact, file] : got) {
    names.push_back(artifact.name);
    relative.push_back(artifact.metadata ? (*artifact.metadata)["relative_path"].get<std::string>() : "");
  }
  // Replacement goes by character, not by byte: in "c d+\xC3\xA9.txt" the blank, the plus and the
  // two-byte letter each become one underscore, giving c_d__.txt.
  const std::vector<std::string> expected_names{
      "Frames-a_10.png", "Frames-a_2.png", "Frames-b.png", "Frames-c_d__.txt",
      "artifact-10.png", "artifact-2.png", "n-10.png", "n-2.png"};
  // The metadata keeps the untouched relative path, so the original layout can still be read after
  // the name was flattened. Order is textual, which puts 10.png before 2.png.
  const std::vector<std::string> expected_relative{
      "a/10.png", "a/2.png", "b.png", "c d+\xC3\xA9.txt", "10.png", "2.png", "10.png", "2.png"};
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(relative, expected_relative);
  // Four files from frames, none from the empty directory, and two from each listing of frames/a.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].first.label, "Frames");
  EXPECT_EQ(got[0].first.bytes, 4u);
  EXPECT_EQ(got[0].second, dir_ / "frames/a/10.png");
}

// A wrong shape at any level, from the root to items, means no artifacts and not an error.
TEST_F(ToolArtifacts, ManifestsWithoutItemsGiveNothing) {
  for (const char* text : {R"([])", R"({"artifacts":[]})", R"({"artifacts":{"items":{}}})", R"({})", "null"}) {
    EXPECT_TRUE(parse_artifacts(*json::parse_untyped(text)).empty()) << text;
  }
}

TEST_F(ToolArtifacts, UploadsFollowOnlyRedirectsThatResendTheBodyAndNeverFromHttpsToHttp) {
  write_text(dir_ / "shot.png", "png bytes");
  ToolArtifact artifact;
  artifact.name = "shot.png";
  artifact.content_type = "image/png";
  // A certificate authority made for this run signs the server. Its root is handed to the upload,
  // so the https round can succeed without touching the system's certificates.
  const node_test::TestCa ca = node_test::make_test_ca();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over https" : "over http");
    node_test::UploadRedirectKind kind;
    // The artifact's name is appended to the base URL, so requests arrive at a path ending in this
    // tail.
    kind.tail = "/shot.png";
    kind.landed = node_test::ServerReply::text(200, R"({"url":"https://cdn/s"})", "application/json");
    if (tls) kind.hosts.tls = ca.server;
    // Tells the shared checker how an upload went: nothing for success, otherwise the error text,
    // which it can compare with what refused produces. The captures are references, so the closure
    // is valid within this iteration.
    kind.upload = [&](const std::string& base) -> std::optional<std::string> {
      const Result<ToolArtifact> got = node_test::run_result(
          upload_artifact(base, artifact, dir_ / "shot.png", platform::TlsRoots::from_pem(ca.root_pem)));
      if (!got) return got.error().message();
      EXPECT_EQ(got->url, "https://cdn/s");
      return std::nullopt;
    };
    // A redirect that is not followed is reported like any other failed upload, with the text of
    // the redirect's own status.
    kind.refused = [](unsigned status) { return "tool artifact upload failed: " + platform::http_status_text(status); };
    node_test::expect_upload_redirects(kind);
  }
}

// What is listed is what is sent: the upload reads one descriptor, opened without following a link
// at the name, so a link put there after the listing (by a helper the plugin left, say) is never
// followed, neither at the start nor at a redirect hop. A link the manifest itself lists still
// uploads the file it names.
TEST_F(ToolArtifacts, AnUploadSendsTheListedFileWhateverIsPutAtItsNameLater) {
  write_text(dir_ / "secret.txt", "secret");
  // Prepared under another name so that a single rename can later put the link in place during a
  // request.
  fs::create_symlink(dir_ / "secret.txt", dir_ / "swap");
  node_test::LoopbackHttpServer server;
  server.on("/landed/shot.png", [](const node_test::RecordedRequest&) {
    return node_test::ServerReply::text(200, R"({"url":"https://cdn/s"})", "application/json");
  });
  // The first hop swaps a link to the secret in at the name, then sends the upload on.
  server.on("/hop/shot.png", [&](const node_test::RecordedRequest&) {
    // rename acts on the link itself, not on its target, and replaces the regular file in one
    // step. The old file's bytes stay readable through a descriptor that is already open.
    fs::rename(dir_ / "swap", dir_ / "shot.png");
    // 307 asks the client to repeat the same method with the same body, so the upload has to
    // produce its bytes a second time.
    return node_test::ServerReply::redirect(307, server.url("/landed/shot.png"));
  });
  server.on("/up/shot.png", [](const node_test::RecordedRequest&) {
    return node_test::ServerReply::text(200, R"({"url":"https://cdn/s"})", "application/json");
  });
  ToolArtifact artifact;
  artifact.name = "shot.png";
  artifact.content_type = "image/png";
  const auto upload = [&](const std::string& base, const fs::path& file) {
    return node_test::run_result(upload_artifact(base, artifact, file));
  };

  write_text(dir_ / "shot.png", "png bytes");
  // The listing is made while shot.png is still a regular file. Its path is used for the first two
  // uploads, before and after the swap.
  const auto listed = parse("[" + J{{"path", at("shot.png")}}.dump() + "]");
  ASSERT_EQ(listed.size(), 1u);
  Result<ToolArtifact> hopped = upload(server.url("/hop"), listed[0].second);
  ASSERT_TRUE(hopped) << hopped.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "png bytes");
  // Reopening by name at this point would have sent "secret".
  EXPECT_EQ(requests[1].body, "png bytes") << "the redirect hop opened the name again";

  // The link is at the name since the listing: nothing is sent.
  Result<ToolArtifact> refused = upload(server.url("/up"), listed[0].second);
  ASSERT_FALSE(refused) << "the link was followed";
  // The system's text for ELOOP, which is what opening a symbolic link gives when links must not
  // be followed.
  EXPECT_EQ(refused.error().message(), "Too many levels of symbolic links");
  // Still the two requests of the first upload: the open fails before anything is sent.
  EXPECT_EQ(server.requests().size(), 2u);

  // A link the manifest lists: the file it names.
  const auto linked = parse("[" + J{{"path", at("shot.png")}}.dump() + "]");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].first.name, "shot.png");
  EXPECT_EQ(linked[0].first.bytes, 6u);
  Result<ToolArtifact> sent = upload(server.url("/up"), linked[0].second);
  ASSERT_TRUE(sent) << sent.error().message();
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, "secret");
}

TEST(SafeManifestPath, WorkspaceLocalAndRelativeTexts) {
  const fs::path w = "/tmp/ws/tools/t1";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/tmp/ws/tools/t1/out/x.png", "workspace://out/x.png"},
      {"/tmp/ws/tools/t1", "workspace://"},
      {"/tmp/ws/tools/t1/", "workspace://"},
      {"/tmp/ws//tools/./t1/a", "workspace://a"},
      {"/tmp/ws/tools/t10/a", "local://a"},
      {"/etc/hosts", "local://hosts"},
      {"/", "local://redacted"},
      {"/a/..", "local://redacted"},
      {"out/x.png", std::nullopt},
      {"workspace://x", std::nullopt},
      {"", std::nullopt},
      {"/private/tmp/ws/tools/t1/x.png", "local://x.png"},
  };
  // Matching goes by whole components, so tools/t10 is not inside tools/t1, and "//" and "/./" do
  // not matter. It works on the text alone: the /private/tmp spelling is treated as outside, even
  // on a system where it is the same directory.
  for (const auto& [text, expected] : cases) EXPECT_EQ(safe_manifest_path(text, w), expected) << text;
}

// A member called path is removed when it holds an absolute path, while other strings and keys are
// rewritten at any depth. A relative or non-string path stays.
TEST(SanitizeRunManifest, PathsReplacedAbsolutePathMembersDroppedKeysRewritten) {
  const fs::path w = "/w";
  struct Case {
    std::string manifest;
    std::string expected;
  };
  // Two keys can become equal after rewriting, and then the later one in sorted key order wins.
  // "/w/./k" sorts before "/w/k", so in the fifth case the value 3 gives way to the object, which
  // is itself emptied because its path was absolute.
  const std::vector<Case> cases{
      {R"({"path":"/w/out/x.png","file":"/w/out/x.png"})", R"({"file":"workspace://out/x.png"})"},
      {R"({"path":"out/x.png"})", R"({"path":"out/x.png"})"},
      {R"({"path":7,"a":["/etc/hosts","/",1,true,null,"rel"]})",
       R"({"a":["local://hosts","local://redacted",1,true,null,"rel"],"path":7})"},
      {R"({"/w/k":1,"workspace://k":2})", R"({"workspace://k":2})"},
      {R"({"/w/k":{"path":"/x"},"/w/./k":3})", R"({"workspace://k":{}})"},
      {R"(["/w", {"items":[{"path":"/w/a","name":"a"}]}])", R"(["workspace://",{"items":[{"name":"a"}]}])"},
      {R"("/w/x")", R"("workspace://x")"},
      {"12.5", "12.5"},
  };
  for (const Case& c : cases) {
    const J got = sanitize_run_manifest(*json::parse_untyped(c.manifest), w);
    // Compared as parsed values, so the order of members in the expected text does not matter.
    EXPECT_EQ(got, *json::parse_untyped(c.expected)) << c.manifest;
  }
}

// Unknown members are ignored and a missing url becomes an empty string, so "{}" is a valid
// answer. A url of the wrong type is an error, as are an empty body, an array and text that is not
// JSON, all with the same prefix.
TEST(UploadResponse, UrlMediaUrlDefaultsAndFaults) {
  auto a = decode_upload_response(R"({"url":"u","media_url":"m","x":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "u");
  EXPECT_EQ(a->media_url, "m");
  auto b = decode_upload_response("{}");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->url, "");
  for (const char* bad : {"", "[]", R"({"url":1})", "nope"}) {
    auto c = decode_upload_response(bad);
    ASSERT_FALSE(c) << bad;
    // Only the prefix is pinned, because the rest depends on what was wrong with the body.
    EXPECT_TRUE(c.error().message().starts_with("error decoding response body: ")) << bad;
  }
}

}  // namespace
}  // namespace node_lib::plugins
