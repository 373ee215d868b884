// Build step: compresses every file of the web build with Brotli and writes the C++ asset table.
// The compressed bytes are pulled in by the assembler (.incbin), so the table compiles in no time
// whatever the page's size.
// Usage: web_asset_pack <dist dir> <table .cpp> <blob dir> <elf|macho>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string path;  // "/assets/index-abc.js"
  fs::path blob;
  std::size_t size = 0;
  std::size_t compressed = 0;
  std::uint64_t fingerprint = 0;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "web_asset_pack: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a: names each file's stored bytes in the generated source, so that any change of content
// changes the source (the assembler's .incbin inputs are not tracked by the compiler's dependencies).
std::uint64_t fingerprint(const std::string& data) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) fail("cannot write " + path.string());
}

std::string compress(const std::string& data, const fs::path& source) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("cannot compress " + source.string());
  }
  out.resize(size);
  return out;
}

// A C++ string literal holding any bytes: octal escapes for everything outside a safe set.
std::string cpp_literal(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// A quoted assembler string for .incbin.
std::string asm_literal(const std::string& text) {
  std::string out = "\\\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') fail("unsupported character in build path " + text);
    out += c;
  }
  return out + "\\\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: web_asset_pack <dist dir> <table .cpp> <blob dir> <elf|macho>");
  const fs::path dist = argv[1];
  const fs::path table = argv[2];
  const fs::path blobs = argv[3];
  const std::string format = argv[4];
  if (format != "elf" && format != "macho") fail("unknown object format " + format);

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::vector<Packed> packed;
  for (const auto& file : files) {
    packed.push_back({"/" + fs::relative(file, dist).generic_string(), file, 0, 0, 0});
  }
  std::sort(packed.begin(), packed.end(), [](const Packed& a, const Packed& b) { return a.path < b.path; });

  // The page is one frame, one script module and one style sheet; anything else means the web build
  // changed shape and the shell would serve a broken page.
  std::size_t scripts = 0, sheets = 0;
  bool frame = false;
  std::vector<std::string> assets;
  for (const auto& p : packed) {
    if (p.path == "/index.html") frame = true;
    if (p.path.rfind("/assets/", 0) == 0) {
      assets.push_back(p.path);
      if (p.path.ends_with(".js")) ++scripts;
      if (p.path.ends_with(".css")) ++sheets;
    }
  }
  if (!frame) fail("the web build has no index.html");
  if (scripts != 1 || sheets != 1) {
    fail("the web build must produce exactly one script and one style sheet under assets/ (found " +
         std::to_string(scripts) + " and " + std::to_string(sheets) + ")");
  }
  const std::string html = read_file(dist / "index.html");
  for (const auto& asset : assets) {
    if (html.find("\"" + asset + "\"") == std::string::npos) fail("index.html does not link " + asset);
  }

  fs::create_directories(blobs);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const std::string data = read_file(packed[i].blob);
    const std::string out = compress(data, packed[i].blob);
    packed[i].size = data.size();
    packed[i].compressed = out.size();
    packed[i].fingerprint = fingerprint(out);
    packed[i].blob = fs::absolute(blobs / (std::to_string(i) + ".br"));
    write_file(packed[i].blob, out);
  }

  const bool macho = format == "macho";
  const std::string prefix = macho ? "_" : "";
  std::ostringstream cpp;
  cpp << "// Generated by web_asset_pack from the web build; do not edit.\n"
      << "#include \"window/web_assets.hpp\"\n\n";
  cpp << "__asm__(\n";
  cpp << (macho ? "    \".section __TEXT,__const\\n\"\n" : "    \".pushsection .rodata.node_web_assets,\\\"a\\\"\\n\"\n");
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const std::string symbol = prefix + "node_lib_web_asset_" + std::to_string(i);
    cpp << "    \".balign 16\\n\"\n";
    cpp << "    \"" << (macho ? ".private_extern " : ".hidden ") << symbol << "\\n\"\n";
    cpp << "    \".globl " << symbol << "\\n\"\n";
    cpp << "    \"" << symbol << ":\\n\"\n";
    cpp << "    \".incbin " << asm_literal(packed[i].blob.string()) << "\\n\"  // fnv1a " << std::hex
        << packed[i].fingerprint << std::dec << "\n";
  }
  // Keeps a zero-length last file from sharing its address with whatever follows.
  cpp << "    \".byte 0\\n\"\n";
  cpp << (macho ? "    \".text\\n\"\n" : "    \".popsection\\n\"\n");
  cpp << ");\n\n";
  cpp << "extern \"C\" {\n";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    cpp << "extern const unsigned char node_lib_web_asset_" << i << "[];\n";
  }
  cpp << "}\n\nnamespace node_lib::window {\nnamespace {\n\n";
  // constexpr: the table is constant-initialised, never built at start-up.
  cpp << "constexpr WebAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    cpp << "    {" << cpp_literal(packed[i].path) << ", {node_lib_web_asset_" << i << ", " << packed[i].compressed
        << "u}, " << packed[i].size << "u},\n";
  }
  cpp << "};\n\n}  // namespace\n\n";
  cpp << "std::span<const WebAsset> web_assets() { return kAssets; }\n\n}  // namespace node_lib::window\n";
  // An unchanged table keeps its time, so a page rebuild that changed nothing recompiles nothing.
  const std::string source = cpp.str();
  if (!fs::exists(table) || read_file(table) != source) write_file(table, source);

  std::size_t served = 0, stored = 0;
  for (const auto& p : packed) {
    served += p.size;
    stored += p.compressed;
  }
  std::cout << "web_asset_pack: " << packed.size() << " files, " << served << " bytes served, " << stored
            << " stored\n";
  return 0;
}
