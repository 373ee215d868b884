/*
 * Puts a tool request's input files on disk and then points the request's JSON at them.
 * materialize_tool_assets downloads the assets in order and returns their paths, so that position
 * N belongs to asset N. resolve_asset_references takes that list and swaps index markers for path
 * text, linking files into group directories where several are wanted. The downloads must
 * therefore be finished first, and the list must keep its order. Each stage stops at its first
 * error and leaves what it already wrote in place.
 */
#include "plugins/tool_assets.hpp"

#include "platform/net/http_client.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

namespace node_lib::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "asset.bin";
constexpr std::chrono::seconds kDownloadLimit{3600};

bool blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// The last component of a "/"-separated path, empty and "." components skipped; none when nothing
// is left or the last one is "..".
std::optional<std::string_view> final_component(std::string_view path) {
  // Only a final ".." counts: "a/../b" gives "b" and "a/.." gives none. The result points into
  // `path`.
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// A name without a usable component, such as "" or "..", falls through to the URL. One whose last
// component is blank, such as "dir/ ", settles on the fallback without looking at the URL.
std::string candidate_name(const std::optional<std::string>& name, const std::optional<std::string>& url) {
  if (name) {
    if (std::optional<std::string_view> part = final_component(*name)) {
      return blank(*part) ? std::string(kFallbackName) : std::string(*part);
    }
  }
  if (url) {
    // The query is cut off first because it may contain slashes: "x/clip.mp4?k=a/b" would
    // otherwise give "b" instead of "clip.mp4". Without a "?" the whole URL is kept.
    const std::string_view without_query = std::string_view(*url).substr(0, url->find('?'));
    if (std::optional<std::string_view> part = final_component(without_query); part && !blank(*part)) {
      return std::string(*part);
    }
  }
  return std::string(kFallbackName);
}

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

// A JSON integer of at least 0 written without fraction or exponent.
std::optional<std::uint64_t> asset_index(const nlohmann::json& value) {
  // The JSON library parses non-negative integers as unsigned but stores an int set from code as
  // signed, so both forms are accepted. 2.0 is a floating-point value and gives none, as does -1.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

Result<std::size_t> checked_index(const nlohmann::json& value, std::string_view key, std::size_t count) {
  const std::optional<std::uint64_t> index = asset_index(value);
  if (!index) return make_error(std::string(key) + " must be a non-negative integer");
  // Compared in 64 bits before narrowing to size_t, so a huge index cannot wrap into range. With
  // three assets, index 3 is the first one refused.
  if (*index >= count) {
    return make_error(std::string(key) + " index " + std::to_string(*index) + " is out of range for " +
                      std::to_string(count) + " assets");
  }
  return static_cast<std::size_t>(*index);
}

// The group directory of `indices`, holding a link (else a copy) of each source under its own name.
Result<fs::path> asset_group(const nlohmann::json& indices, const std::vector<fs::path>& paths,
                             const fs::path& groups_dir) {
  constexpr std::string_view kKey = "$assetDirectory";
  if (!indices.is_array()) return make_error("$assetDirectory must be an array of asset indices");
  std::vector<std::size_t> chosen;
  for (const nlohmann::json& element : indices) {
    Result<std::size_t> index = checked_index(element, kKey, paths.size());
    if (!index) return std::move(index).error();
    chosen.push_back(*index);
  }
  if (chosen.empty()) return make_error("$assetDirectory must contain at least one asset index");
  std::string name = "group";
  // The order of the indices is part of the name: [2, 0] gives "group-2-0" and [0, 2] a directory
  // of its own. The same list met again leads to the same directory, which create_directories
  // accepts as existing.
  for (const std::size_t index : chosen) name += "-" + std::to_string(index);
  const fs::path dir = groups_dir / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(ec.message());
  for (const std::size_t index : chosen) {
    const fs::path& source = paths[index];
    // The link and copy calls below handle single files, so a directory is turned away before
    // either is tried.
    if (fs::is_directory(source, ec)) return make_error("asset directory references cannot contain nested directories");
    if (!source.has_filename()) return make_error("tool input asset has no filename");
    const fs::path target = dir / source.filename();
    // Covers a repeated index as well as a reused group; what is already there stays.
    // symlink_status makes even a dangling link count as taken. The number that safe_asset_name
    // puts in front keeps different assets from sharing a name.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::create_hard_link(source, target, ec);
    // Hard links cannot cross file systems, among other limits, so a failed link leads to a copy
    // and only a failed copy is an error.
    if (!ec) continue;
    ec.clear();
    fs::copy_file(source, target, ec);
    if (ec) return make_error(ec.message());
  }
  return dir;
}

// Depth is bounded by the JSON reader's nesting limit, which every request passed through.
Status resolve_in(nlohmann::json& value, const std::vector<fs::path>& paths, const fs::path& groups_dir) {
  if (value.is_array()) {
    for (nlohmann::json& element : value) {
      if (Status st = resolve_in(element, paths, groups_dir); !st) return st;
    }
    return {};
  }
  if (!value.is_object()) return {};
  // An object with a second member is ordinary data: in {"$asset": 0, "x": 1} the 0 stays a
  // number.
  if (value.size() == 1) {
    if (auto it = value.find("$asset"); it != value.end()) {
      Result<std::size_t> index = checked_index(*it, "$asset", paths.size());
      if (!index) return std::move(index).error();
      // Assigning to `value` destroys the object that `it` points into, so the index has to be
      // taken out beforehand and `it` not used afterwards.
      value = path_text(paths[*index]);
      return {};
    }
    if (auto it = value.find("$assetDirectory"); it != value.end()) {
      Result<fs::path> dir = asset_group(*it, paths, groups_dir);
      if (!dir) return std::move(dir).error();
      value = path_text(*dir);
      return {};
    }
  }
  // items() refers to the members themselves, so they are replaced in place: {"img": {"$asset":
  // 1}} becomes {"img": "<text of paths[1]>"}.
  for (auto& [key, member] : value.items()) {
    (void)key;
    if (Status st = resolve_in(member, paths, groups_dir); !st) return st;
  }
  return {};
}

// Messages count from zero while file names count from one: asset 0 is the file starting with
// "001-".
std::string asset_text(std::size_t index, std::string_view rest) {
  return "tool input asset " + std::to_string(index) + std::string(rest);
}

}  // namespace

std::string sanitize_file_chars(std::string_view input) {
  // Repairing the text first ensures that the loop meets only whole UTF-8 sequences. "é 1.png"
  // then becomes "__1.png", one "_" for the two-byte letter and one for the space.
  const std::string valid = text::utf8_lossy(input);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of this sequence.
    ++i;
    while (i < valid.size() && (static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) ++i;
    out += '_';
  }
  return out;
}

std::string safe_asset_name(std::size_t index, const std::optional<std::string>& name,
                            const std::optional<std::string>& url) {
  std::string number = std::to_string(index + 1);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  // Index 0 gives "001", index 11 "012", and index 1233 "1234" uncut. The number keeps equal names
  // apart and means that the result is never "." or "..", whatever the request supplied.
  return number + "-" + sanitize_file_chars(candidate_name(name, url));
}

async::Awaitable<Result<std::vector<fs::path>>> materialize_tool_assets(std::vector<protocol::ToolInputAsset> assets,
                                                                        fs::path inputs_dir,
                                                                        platform::TlsRoots roots) {
  std::error_code ec;
  fs::create_directories(inputs_dir, ec);
  if (ec) co_return make_error(ec.message());
  platform::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
  options.max_redirects = 0;  // a redirect is an answer like any other outside 2xx
  options.roots = std::move(roots);
  const platform::HttpClient client(std::move(options));
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // This reference stays valid across the awaits below because the coroutine holds `assets` by
    // value.
    const protocol::ToolInputAsset& asset = assets[i];
    const fs::path target = inputs_dir / safe_asset_name(i, asset.name, asset.url);
    // Tested before the URL, so an asset with both a path and a URL is refused. A blank path
    // counts as none.
    if (asset.path && !blank(*asset.path)) {
      co_return make_error(asset_text(i, " supplied a workstation path; relay inputs must use signed URLs"));
    }
    if (!asset.url || blank(*asset.url)) co_return make_error(asset_text(i, " has no url or path"));
    if (!asset.url->starts_with("https://")) co_return make_error(asset_text(i, " must use HTTPS"));
    platform::HttpRequest request;
    request.url = *asset.url;
    auto sending = client.send(std::move(request));
    Result<platform::HttpResponse> response = co_await std::move(sending);
    if (!response) co_return std::move(response).error();
    // Checked before anything is written, so the body of an error answer never ends up as an input
    // file.
    if (!response->is_success()) co_return make_error(asset_text(i, " download failed: " + response->status_text()));
    auto reading = response->read_to_file(target);
    platform::BodyToFile body = co_await std::move(reading);
    if (!body.ok()) co_return std::move(body.error);
    // Added only once the body is complete. As every failure returns, no entry is skipped and
    // "$asset" indices stay in step with the request.
    paths.push_back(target);
  }
  co_return paths;
}

// The value is edited in place, so after an error the references resolved before it are already
// replaced.
Status resolve_asset_references(nlohmann::json& value, const std::vector<fs::path>& paths, const fs::path& groups_dir) {
  return resolve_in(value, paths, groups_dir);
}

}  // namespace node_lib::plugins
