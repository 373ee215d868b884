/*
 * Turns a reference to a local adapter into the path of its weights file, following a chain of
 * SHA-256 digests. The reference's digest names a directory under the root and must match the
 * manifest in it; the manifest in turn gives the digests of its files. Paths from the manifest
 * must stay inside that directory and name regular files. Resolving has two steps, verifying the
 * manifest with its files and then choosing and checking the weights, and listing applies both to
 * the root's entries and drops those that fail. The file work blocks, so text_adapter_capabilities
 * moves the listing to the blocking pool.
 */
#include "runtime/text_adapters.hpp"

#include "platform/process/child_process.hpp"
#include "platform/fd.hpp"
#include "support/json_read.hpp"
#include "support/sha256.hpp"
#include "support/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDigestInvalid = "ADAPTER_DIGEST_INVALID: manifest digest must be lowercase SHA-256";
constexpr std::string_view kDirectoryNotConfined = "ADAPTER_MANIFEST_INVALID: adapter directory must be confined";
constexpr std::string_view kManifestMismatch = "ADAPTER_MANIFEST_MISMATCH: manifest digest verification failed";
constexpr std::string_view kInvalidFileDeclaration = "ADAPTER_MANIFEST_INVALID: invalid file declaration";
constexpr std::string_view kFileMismatch = "ADAPTER_FILE_MISMATCH: declared file digest verification failed";
constexpr std::string_view kBaseModelMismatch =
    "ADAPTER_BASE_MODEL_MISMATCH: requested base model does not match manifest";
constexpr std::string_view kWeightsMissing = "ADAPTER_MANIFEST_INVALID: weights declaration is missing";
constexpr std::string_view kInvalidWeights = "ADAPTER_MANIFEST_INVALID: invalid weights declaration";
constexpr std::string_view kWeightsMismatch = "ADAPTER_WEIGHTS_MISMATCH: weights digest verification failed";
constexpr std::string_view kNotRegular = "ADAPTER_MANIFEST_INVALID: adapter file must be a regular non-symlink";
constexpr std::string_view kEscapes = "ADAPTER_MANIFEST_INVALID: adapter file escapes the configured root";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kWeightsRole = "weights";

Error os_error(int err) { return Error(platform::os_error_text(err)); }

// The system calls stop at a NUL, which would name another file than the one checked.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// Uses lstat, so a symbolic link is reported as a link and not as its target. The regular-file and
// directory checks below depend on this to refuse links.
Result<struct stat> own_metadata(const fs::path& p) {
  if (has_nul(p)) return os_error(EINVAL);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return os_error(errno);
  return st;
}

Result<fs::path> canonical_path(const fs::path& p) {
  if (has_nul(p)) return os_error(EINVAL);
  // With a null buffer, realpath allocates the result with malloc, so it must be released with
  // free. It also fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return os_error(errno);
  return fs::path(resolved.get());
}

// Component by component, so that "/a/bc" does not count as inside "/a/b".
bool within(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  // The end test comes before the dereference, so a file path shorter than `dir` returns false.
  // The directory counts as within itself.
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

// `yes` serves file_sha256, whose path comes from the caller; `no` is for files inside an adapter
// directory.
enum class Follow { yes, no };

// Opens for reading. Without following, the last component must not be a link and the file must be
// regular, so a file swapped after its check can neither lead elsewhere nor block the read (a FIFO).
Result<int> open_for_reading(const fs::path& p, Follow follow) {
  if (has_nul(p)) return os_error(EINVAL);
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NONBLOCK matters for the open itself: opening a FIFO for reading would otherwise wait for a
  // writer before the type check below could refuse it.
  if (follow == Follow::no) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = -1;
  do {
    fd = ::open(p.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  if (follow == Follow::no) {
    // Checks the open descriptor and not the name, so the file tested is the one that will be
    // read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error(std::string(kNotRegular));
    }
  }
  // The caller now owns the descriptor; both callers hand it to a platform::Fd at once.
  return fd;
}

// Feeds every byte of `fd` to `sink`, in pieces of at most kDigestReadSize through one buffer.
template <class Sink>
Status read_all(int fd, Sink&& sink) {
  // Each piece is valid only during its `sink` call, since the next read overwrites the buffer. An
  // empty file never calls `sink`.
  std::vector<char> buffer(kDigestReadSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return {};
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Hashes piece by piece, so memory use does not grow with the size of the weights.
Result<std::string> sha256_of(const fs::path& p, Follow follow) {
  auto fd = open_for_reading(p, follow);
  if (!fd) return std::move(fd).error();
  platform::Fd owned(*fd);
  Sha256 hasher;
  auto fed = read_all(owned.fd, [&](std::string_view piece) { hasher.update(piece); });
  if (!fed) return std::move(fed).error();
  return hasher.finish_hex();
}

// The manifest is read once: the bytes that are hashed are the bytes that are parsed.
Result<std::string> read_confined_text(const fs::path& p) {
  auto fd = open_for_reading(p, Follow::no);
  if (!fd) return std::move(fd).error();
  platform::Fd owned(*fd);
  std::string text;
  auto fed = read_all(owned.fd, [&](std::string_view piece) { text.append(piece); });
  if (!fed) return std::move(fed).error();
  return text;
}

// A declared file's digest, checked against `expected`.
Status verify_file(const fs::path& p, std::string_view expected, std::string_view mismatch) {
  // Callers first pass `expected` through is_sha256_digest, so a malformed digest is reported as a
  // bad declaration and not as a mismatch. The `mismatch` text lets one check serve both declared
  // files and weights.
  auto digest = sha256_of(p, Follow::no);
  if (!digest) return std::move(digest).error();
  if (*digest != expected) return Error(std::string(mismatch));
  return {};
}

// Reads the three strings only. The form of the digest and the confinement of the path are checked
// later, in read_adapter_manifest_from_root.
json::Outcome read_adapter_file(json::Value v, LocalAdapterFile& out) {
  json::ObjectReader r(v, "struct LocalAdapterFile");
  r.required("path", out.path);
  r.required("role", out.role);
  r.required("sha256", out.sha256);
  return r.finish();
}

bool before(const json::Position& a, const json::Position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Goes over the members twice, by hand for the field with two spellings and with ObjectReader for
// the rest, then merges the faults of both passes.
json::Outcome read_manifest(json::Value v, LocalAdapterManifest& out) {
  constexpr std::string_view kExpectation = "struct LocalAdapterManifest";
  if (!v.is_object()) return json::invalid_type(v, kExpectation);
  // "base_model_id" is another name of the same field: either spelling, once.
  json::Outcome alias_fault;
  bool alias_seen = false;
  for (const json::Member& m : v.members()) {
    if (m.key != "base_model_alias" && m.key != "base_model_id") continue;
    // {"base_model_id": "a", "base_model_alias": "b"} is a duplicate even though the keys differ,
    // and the error names "base_model_alias" for either spelling.
    if (alias_seen) {
      alias_fault = json::duplicate_field("base_model_alias", m.key_end);
      break;
    }
    // Set before the value is read, so an ill-typed value is not also counted as a missing field.
    alias_seen = true;
    if (json::Outcome fault = json::read_value(m.value, out.base_model_alias)) {
      alias_fault = std::move(fault);
      break;
    }
  }
  json::ObjectReader r(v, kExpectation);
  // No "files" member means an empty list; such a manifest can still name its weights through the
  // two optional fields.
  r.defaulted("files", out.files, std::vector<LocalAdapterFile>{}, read_adapter_file);
  r.optional("weights_file", out.weights_file);
  r.optional("weights_sha256", out.weights_sha256);
  json::Outcome other_fault = r.finish();
  // The first fault in document order, as one pass over the members would meet it.
  if (alias_fault && other_fault) return before(other_fault->position, alias_fault->position) ? other_fault : alias_fault;
  if (alias_fault) return alias_fault;
  if (other_fault) return other_fault;
  // Comes last because absence is known only at the object's end, after any fault inside it.
  if (!alias_seen) return json::missing_field("base_model_alias", v.end());
  return std::nullopt;
}

}  // namespace

// Only an absent variable gives no root. Whether the value names a usable directory shows when it
// is first opened.
std::optional<fs::path> adapter_root(const env::Env& env) {
  auto value = env.get(kAdapterRootVariable);
  if (!value) return std::nullopt;
  return fs::path(std::move(*value));
}

// Besides its form, this settles what the digest can do as a path: 64 characters of 0-9 and a-f
// hold no slash and no dot, so root / digest is exactly one level below the root.
bool is_sha256_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<LocalAdapterManifest> decode_adapter_manifest(std::string_view text) {
  return json::decode<LocalAdapterManifest>(text, read_manifest, json::Positions::append);
}

Result<std::string> file_sha256(const fs::path& path) { return sha256_of(path, Follow::yes); }

Status require_confined_regular_file(const fs::path& dir, const fs::path& file) {
  // The file's own type must be read before realpath, which resolves links and would hide that the
  // last component was one.
  auto meta = own_metadata(file);
  if (!meta) return std::move(meta).error();
  if (!S_ISREG(meta->st_mode)) return Error(std::string(kNotRegular));
  // Both sides are made canonical. Otherwise a root reached through a link would make its own
  // files look outside, and a link in a middle directory would go unnoticed: "sub/x" with `sub`
  // linked elsewhere is a regular file, yet it is refused here.
  auto canonical_dir = canonical_path(dir);
  if (!canonical_dir) return std::move(canonical_dir).error();
  auto canonical_file = canonical_path(file);
  if (!canonical_file) return std::move(canonical_file).error();
  if (!within(*canonical_file, *canonical_dir)) return Error(std::string(kEscapes));
  return {};
}

Result<fs::path> declared_adapter_path(const fs::path& adapter_dir, std::string_view declared) {
  const Error invalid{std::string(kInvalidFileDeclaration)};
  // A leading slash must be refused before joining, because appending an absolute path with /
  // replaces the directory instead of extending it.
  if (declared.empty() || declared.front() == '/' || declared.find('\\') != std::string_view::npos ||
      declared.find('\0') != std::string_view::npos) {
    return invalid;
  }
  // Empty pieces (repeated slashes) and a "." after the first piece name nothing; a leading "." and
  // any ".." are refused.
  bool first = true;
  std::size_t start = 0;
  // The last piece has no slash after it: `slash` becomes the size and `start` one more, which
  // ends the loop. "a/../b" is refused at its second piece, while "a..b" passes because whole
  // pieces are compared.
  while (start <= declared.size()) {
    const std::size_t slash = std::min(declared.find('/', start), declared.size());
    const std::string_view piece = declared.substr(start, slash - start);
    if (piece == ".." || (first && piece == ".")) return invalid;
    first = false;
    start = slash + 1;
  }
  // The checks on the text come first and need no disk access. The path returned is the joined
  // one, not its canonical form.
  fs::path joined = adapter_dir / fs::path(std::string(declared));
  if (auto confined = require_confined_regular_file(adapter_dir, joined); !confined) return std::move(confined).error();
  return joined;
}

// The order carries the guarantee: the digest's form before it becomes a path, the directory
// before the manifest, the manifest's hash before its content is used.
Result<VerifiedAdapterManifest> read_adapter_manifest_from_root(const fs::path& root, std::string_view digest) {
  if (!is_sha256_digest(digest)) return Error(std::string(kDigestInvalid));
  fs::path dir = root / fs::path(std::string(digest));
  auto meta = own_metadata(dir);
  if (!meta) return std::move(meta).error();
  // A link to a directory fails here too, since the metadata is the link's own.
  if (!S_ISDIR(meta->st_mode)) return Error(std::string(kDirectoryNotConfined));

  const fs::path manifest_path = dir / kManifestName;
  if (auto confined = require_confined_regular_file(dir, manifest_path); !confined) return std::move(confined).error();
  auto text = read_confined_text(manifest_path);
  if (!text) return std::move(text).error();
  // Only bytes that match the digest reach the parser, so the paths and digests read from them are
  // bound to the digest the caller named.
  if (sha256_hex(*text) != digest) return Error(std::string(kManifestMismatch));
  auto manifest = decode_adapter_manifest(*text);
  if (!manifest) return std::move(manifest).error();

  // The first bad file ends the whole verification, even when it is not the weights file.
  for (const LocalAdapterFile& file : manifest->files) {
    if (!is_sha256_digest(file.sha256)) return Error(std::string(kInvalidFileDeclaration));
    auto path = declared_adapter_path(dir, file.path);
    if (!path) return std::move(path).error();
    if (auto ok = verify_file(*path, file.sha256, kFileMismatch); !ok) return std::move(ok).error();
  }
  return VerifiedAdapterManifest{std::move(*manifest), std::move(dir)};
}

namespace {

// The rest of resolving a reference, on a manifest already verified.
Result<fs::path> resolve_verified(const VerifiedAdapterManifest& verified, std::string_view base_model_id) {
  const LocalAdapterManifest& manifest = verified.manifest;
  if (manifest.base_model_alias != base_model_id) return Error(std::string(kBaseModelMismatch));

  // These views point into `verified`, which outlives them.
  std::string_view weights_path;
  std::string_view weights_digest;
  // The first file with the "weights" role wins, and then the separate weights fields are not
  // looked at.
  auto by_role = std::find_if(manifest.files.begin(), manifest.files.end(),
                              [](const LocalAdapterFile& f) { return f.role == kWeightsRole; });
  if (by_role != manifest.files.end()) {
    weights_path = by_role->path;
    weights_digest = by_role->sha256;
  } else if (manifest.weights_file && manifest.weights_sha256) {
    weights_path = *manifest.weights_file;
    weights_digest = *manifest.weights_sha256;
  } else {
    return Error(std::string(kWeightsMissing));
  }
  // Needed for the separate digest field, which nothing has checked yet; digests from the file
  // list already passed this test.
  if (!is_sha256_digest(weights_digest)) return Error(std::string(kInvalidWeights));
  auto path = declared_adapter_path(verified.adapter_dir, weights_path);
  if (!path) return std::move(path).error();
  if (auto ok = verify_file(*path, weights_digest, kWeightsMismatch); !ok) return std::move(ok).error();
  return std::move(*path);
}

}  // namespace

Result<fs::path> resolve_text_adapter_from_root(const fs::path& root, const protocol::TextAdapterReference& reference) {
  // The adapter's files are hashed before the base models are compared, so a damaged adapter
  // reports its damage even when the base model is also wrong.
  auto verified = read_adapter_manifest_from_root(root, reference.manifest_sha256);
  if (!verified) return std::move(verified).error();
  return resolve_verified(*verified, reference.base_model_id);
}

std::vector<protocol::TextAdapterCapability> list_text_adapters(const fs::path& root) {
  std::vector<protocol::TextAdapterCapability> found;
  std::error_code ec;
  // With the error-code forms nothing is thrown for a missing or unreadable root: the list is
  // empty, or holds what was found before the error.
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Replacement characters are not hex digits, so a name that is not valid UTF-8 cannot turn
    // into a digest. Such names, like other stray entries, fail the first check before any file is
    // opened.
    const std::string digest = text::utf8_lossy(it->path().filename().string());
    auto verified = read_adapter_manifest_from_root(root, digest);
    if (!verified) continue;
    // Verified once: resolving with the manifest's own base model only adds the weights check.
    if (!resolve_verified(*verified, verified->manifest.base_model_alias)) continue;
    found.push_back({digest, verified->manifest.base_model_alias});
  }
  // Directory order is unspecified; sorting gives the same list for the same adapters.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.manifest_sha256 < b.manifest_sha256; });
  return found;
}

Awaitable<std::vector<protocol::TextAdapterCapability>> text_adapter_capabilities(env::Env env) {
  auto root = adapter_root(env);
  // No configured root means no adapters to offer, not an error.
  if (!root) co_return std::vector<protocol::TextAdapterCapability>{};
  // The job owns the path, so it needs nothing from this coroutine while it hashes.
  auto scan = [dir = std::move(*root)] { return list_text_adapters(dir); };
  auto listed = co_await async::run_blocking(std::move(scan));
  co_return listed;
}

}  // namespace node_lib::ostrel
