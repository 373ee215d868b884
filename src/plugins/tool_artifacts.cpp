/*
 * Turns the manifest of a finished tool run into uploads, and into a copy with its local paths
 * rewritten. parse_artifacts pairs each ToolArtifact with the file to open, and upload_artifact
 * takes one such pair, sends the file and fills in the url. The sanitize functions work separately
 * on the same JSON. They drop the absolute "path" members that parse_artifacts reads, so listing
 * has to use the manifest as the tool wrote it. Nothing is shared between the calls except the
 * file system, which may change between listing and upload.
 */
#include "plugins/tool_artifacts.hpp"

#include "platform/net/http_client.hpp"
#include "platform/files/read_only_file.hpp"
#include "plugins/tool_assets.hpp"
#include "support/json_read.hpp"
#include "support/path_segment.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace node_lib::plugins {

namespace fs = std::filesystem;

namespace {

struct Extension {
  std::string_view ext;
  std::string_view type;
};
// Extensions stand here in lower case, because content_type_for_name folds the file's extension
// and not the table's.
constexpr Extension kContentTypes[] = {
    {"md", "text/markdown"},     {"png", "image/png"},        {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"webp", "image/webp"},      {"exr", "image/x-exr"},
    {"mp4", "video/mp4"},        {"mov", "video/quicktime"},  {"csv", "text/csv"},
    {"json", "application/json"}, {"gltf", "model/gltf+json"}, {"glb", "model/gltf-binary"},
    {"obj", "model/obj"},        {"ply", "model/ply"},        {"flo", "application/x-middlebury-flow"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

// Null covers a non-object, an absent member and a member of another type alike, so callers go
// straight to their defaults. The pointer refers into `item` and lasts only as long as that value
// is alive and unchanged.
const std::string* string_member(const nlohmann::json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// True for a member of whatever type, null included. Callers use it where a present member of the
// wrong type must still hide the alternative one.
bool has_member(const nlohmann::json& item, std::string_view key) {
  return item.is_object() && item.find(key) != item.end();
}

// Components of a "/"-separated path, empty and "." ones skipped.
std::vector<std::string_view> components(std::string_view path) {
  // ".." is kept as an ordinary component: "/a//b/./../c" gives "a", "b", "..", "c". The views
  // point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// File names may hold arbitrary bytes, while the JSON library refuses to write strings that are
// not UTF-8.
std::string lossy(const fs::path& path) { return text::utf8_lossy(path.native()); }

std::string content_type_of(const nlohmann::json& item, const fs::path& file) {
  // A "content_type" that is present but not a string still hides "contentType": with
  // {"content_type": null, "contentType": "image/png"} the file a.csv becomes "text/csv", from its
  // extension.
  if (has_member(item, "content_type")) {
    if (const std::string* given = string_member(item, "content_type")) return *given;
  } else if (const std::string* given = string_member(item, "contentType")) {
    return *given;
  }
  const std::string name = file.filename().native();
  if (!text::is_valid_utf8(name)) return std::string(kOctetStream);
  return content_type_for_name(name);
}

// Every regular file below `root`, links followed; a directory reached twice (a link back into the
// tree, say) is walked once, so the walk ends.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> files;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    // Both numbers are needed, as an inode number is unique only within one device. stat follows
    // links, so a link and the directory it names give the same pair. A directory that cannot be
    // examined is passed over.
    if (::stat(dir.c_str(), &info) != 0 || !seen.emplace(info.st_dev, info.st_ino).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error while listing ends this directory only; files already gathered stay, and the
    // pending directories are still walked.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      std::error_code kind_ec;
      const fs::file_status status = fs::status(path, kind_ec);  // follows links
      if (kind_ec) continue;
      if (fs::is_directory(status)) {
        pending.push_back(path);
      } else if (fs::is_regular_file(status)) {
        files.push_back(path);
      }
    }
  }
  // Directory iteration has no set order, so sorting is what makes the artifact order repeatable.
  // "a/b" comes before "a.txt" here, although a plain byte comparison would put "." ahead of "/".
  std::sort(files.begin(), files.end());  // path order compares component by component
  return files;
}

// The file a listed path reads: a link at the name itself resolved to what it names (the listing
// follows links), so that the upload opens that file without following any.
fs::path file_to_read(const fs::path& listed) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(listed, ec))) return listed;
  fs::path target = fs::canonical(listed, ec);
  // When the link cannot be resolved the listed path goes on unchanged, leaving the upload's own
  // open to report the failure.
  return ec ? listed : target;
}

// Why `opened` holds no file, in the file system's words.
std::string not_opened_text(const platform::NoFollowOpen& opened) {
  // The error number comes first because it is the more exact reason; the kind decides only when
  // no number was recorded. The cases borrow the matching errno texts so that both routes read
  // alike.
  if (opened.error != 0) return std::strerror(opened.error);
  switch (opened.kind) {
    case platform::EntryKind::missing:
      return std::strerror(ENOENT);
    case platform::EntryKind::symlink:
      return std::strerror(ELOOP);
    case platform::EntryKind::directory:
      return std::strerror(EISDIR);
    default:
      return "not a regular file";
  }
}

// A string "name" is used as it stands, even when empty. Otherwise "/out/a.png/" gives "a.png",
// and a path ending in ".." gives "artifact.bin".
std::string file_item_name(const nlohmann::json& item, std::string_view path) {
  if (const std::string* name = string_member(item, "name")) return *name;
  const std::vector<std::string_view> parts = components(path);
  if (!parts.empty() && parts.back() != "..") return text::utf8_lossy(parts.back());
  return "artifact.bin";
}

std::string directory_prefix(const nlohmann::json& item) {
  // "name" is consulted only when "label" is absent: {"label": null, "name": "frames"} gives
  // "artifact".
  if (has_member(item, "label")) {
    const std::string* label = string_member(item, "label");
    return label ? *label : "artifact";
  }
  if (const std::string* name = string_member(item, "name")) return *name;
  return "artifact";
}

// Values nested deeper than this are dropped: manifests come through the JSON reader, whose nesting
// limit is far lower, so only a malformed value of the node's own could reach it.
constexpr std::size_t kMaxSanitizeDepth = 512;

nlohmann::json sanitize_at(const nlohmann::json& value, const fs::path& workspace, std::size_t depth) {
  if (depth > kMaxSanitizeDepth) return nullptr;
  if (value.is_string()) {
    std::optional<std::string> safe = safe_manifest_path(value.get_ref<const std::string&>(), workspace);
    return safe ? nlohmann::json(*safe) : value;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& element : value) out.push_back(sanitize_at(element, workspace, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, member] : value.items()) {
    if (key == "path" && member.is_string() && member.get_ref<const std::string&>().starts_with("/")) continue;
    std::optional<std::string> safe_key = safe_manifest_path(key, workspace);
    out[safe_key ? *safe_key : key] = sanitize_at(member, workspace, depth + 1);
  }
  return out;
}

}  // namespace

Result<UploadResponse> decode_upload_response(std::string_view body) {
  const auto read = [](json::Value v, UploadResponse& out) -> json::Outcome {
    json::ObjectReader r(v, "struct UploadResponse");
    // With both members defaulted, an answer of {} decodes without error and leaves two empty
    // strings.
    r.defaulted("url", out.url, std::string()).defaulted("media_url", out.media_url, std::string());
    return r.finish();
  };
  Result<UploadResponse> decoded = json::decode<UploadResponse>(body, read, json::Positions::append);
  if (!decoded) return make_error("error decoding response body: " + decoded.error().message());
  return decoded;
}

// "shot.v2.PNG" yields "png" and so "image/png". ".png" counts as a name without extension, and
// "a." has an empty extension that matches no row.
std::string content_type_for_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::string(kOctetStream);
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Extension& e : kContentTypes)
    if (e.ext == ext) return std::string(e.type);
  return std::string(kOctetStream);
}

ToolArtifact tool_artifact(const nlohmann::json& item, const fs::path& file, std::string name,
                           const std::optional<fs::path>& directory) {
  ToolArtifact a;
  a.name = std::move(name);
  // Kind, label and sha256 are copied from the item as given; nothing is hashed here. The files of
  // a directory item therefore all carry the same values.
  const std::string* kind = string_member(item, "kind");
  a.kind = kind ? *kind : "file";
  if (const std::string* label = string_member(item, "label")) a.label = *label;
  a.content_type = content_type_of(item, file);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  // A size that cannot be read is no failure: `bytes` keeps its default and the artifact is still
  // listed.
  if (!ec) a.bytes = static_cast<std::uint64_t>(size);
  if (const std::string* sha = string_member(item, "sha256")) a.sha256 = *sha;
  // Purely lexical, which works because files_below builds its paths on top of this directory.
  // With directory /out, the file /out/link/a.png gives "link/a.png" even when "link" leads
  // elsewhere.
  if (directory) a.metadata = nlohmann::json{{"relative_path", lossy(file.lexically_relative(*directory))}};
  return a;
}

std::vector<std::pair<ToolArtifact, fs::path>> parse_artifacts(const nlohmann::json& manifest) {
  std::vector<std::pair<ToolArtifact, fs::path>> out;
  if (!manifest.is_object()) return out;
  auto artifacts = manifest.find("artifacts");
  if (artifacts == manifest.end() || !artifacts->is_object()) return out;
  auto items = artifacts->find("items");
  if (items == artifacts->end() || !items->is_array()) return out;
  for (const nlohmann::json& item : *items) {
    const std::string* path_text = string_member(item, "path");
    if (path_text == nullptr || text::trim_unicode(*path_text).empty()) continue;
    // Only the blank test trims; the path keeps its surrounding spaces. A relative path is looked
    // up from the process's working directory.
    const fs::path path(*path_text);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_regular_file(status)) {
      out.emplace_back(tool_artifact(item, path, file_item_name(item, *path_text)), file_to_read(path));
    } else if (fs::is_directory(status)) {
      const std::string prefix = directory_prefix(item);
      for (const fs::path& file : files_below(path)) {
        // With prefix "frames" and directory /out, the file "/out/cam 1/a.png" is named
        // "frames-cam_1_a.png", the slash becoming "_" as well. The prefix itself is not altered
        // here; upload_artifact encodes the complete name.
        std::string name = prefix + "-" + sanitize_file_chars(lossy(file.lexically_relative(path)));
        out.emplace_back(tool_artifact(item, file, std::move(name), path), file_to_read(file));
      }
    }
  }
  return out;
}

// Arguments are taken by value, so the coroutine owns them across its suspensions and the caller's
// objects may be gone by then.
async::Awaitable<Result<ToolArtifact>> upload_artifact(std::string base, ToolArtifact artifact, fs::path file,
                                                       platform::TlsRoots roots) {
  // Opened once, without following a link, and measured on the descriptor: what was listed is what
  // every redirect hop sends, whatever is put at the name meanwhile. A missing file fails with the
  // file system's own text.
  platform::NoFollowOpen opened = platform::open_regular_no_follow(file);
  if (!opened.file) co_return make_error(not_opened_text(opened));
  struct stat info {};
  if (::fstat(opened.file->fd(), &info) != 0) co_return make_error(std::string(std::strerror(errno)));

  platform::HttpClientOptions options;  // no time limit: an artifact may be large
  options.roots = std::move(roots);
  const platform::HttpClient client(platform::upload_redirects(std::move(options)));
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::string(text::trim_trailing_slashes(base)) + "/" + text::encode_path_segment(artifact.name);
  request.headers.push_back({"Content-Type", artifact.content_type});
  request.headers.push_back({"Content-Length", std::to_string(static_cast<std::uint64_t>(info.st_size))});
  // The open file moves into the request here, so its size has to be measured before this.
  request.body = std::move(*opened.file);
  auto sending = client.send(std::move(request));
  Result<platform::HttpResponse> response = co_await std::move(sending);
  if (!response) co_return std::move(response).error();
  // The status is checked before the body is read, so a failure reports the status and not a
  // decoding error.
  if (!response->is_success()) co_return make_error("tool artifact upload failed: " + response->status_text());
  auto reading = response->read_text();
  Result<std::string> body = co_await std::move(reading);
  if (!body) co_return make_error("error decoding response body: " + body.error().message());
  Result<UploadResponse> answer = decode_upload_response(*body);
  if (!answer) co_return std::move(answer).error();
  // An empty "url" counts as missing: {"url": "", "media_url": "m"} gives "m".
  artifact.url = answer->url.empty() ? answer->media_url : answer->url;
  co_return artifact;
}

std::optional<std::string> safe_manifest_path(std::string_view text, const fs::path& workspace) {
  if (!text.starts_with("/")) return std::nullopt;
  const std::vector<std::string_view> parts = components(text);
  const std::vector<std::string_view> root = components(workspace.native());
  // components() loses the leading slash, so a relative workspace "ws/run" would match "/ws/run"
  // without the first test. The size test must precede std::equal, which would otherwise read past
  // the end of a shorter path.
  if (workspace.native().starts_with("/") && parts.size() >= root.size() &&
      std::equal(root.begin(), root.end(), parts.begin())) {
    std::string rest;
    for (std::size_t i = root.size(); i < parts.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += parts[i];
    }
    return "workspace://" + text::utf8_lossy(rest);
  }
  if (parts.empty() || parts.back() == "..") return std::string("local://redacted");
  return "local://" + text::utf8_lossy(parts.back());
}

// The argument is left untouched and a rewritten copy returned; the depth count begins at the
// outermost value.
nlohmann::json sanitize_manifest_value(const nlohmann::json& value, const fs::path& workspace) {
  return sanitize_at(value, workspace, 0);
}

nlohmann::json sanitize_run_manifest(const nlohmann::json& manifest, const fs::path& workspace) {
  return sanitize_manifest_value(manifest, workspace);
}

}  // namespace node_lib::plugins
