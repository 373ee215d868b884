// Live publication over whatever the graph worker wrote: the input is the run record ("run.json"),
// also read as a worker event. Every record either publishes or fails the pass (nothing throws), no
// snapshot copy is left behind, and the forwarded event never carries media.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_run.hpp"
#include "graph/publication.hpp"
#include "graph/publisher.hpp"
#include "support/json_untyped.hpp"

namespace {

using namespace node_lib;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// One scratch run directory for every input, removed at exit.
struct ScratchRun {
  ScratchRun() {
    std::string pattern = (fs::temp_directory_path() / "publication-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    run = root / "run";
    fs::create_directories(run / "out");
    std::ofstream(run / "p.png") << "preview bytes";
    std::ofstream(run / "out" / "o.png") << "output bytes";
  }
  ~ScratchRun() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  fs::path run;
};

const fs::path& run_dir() {
  static const ScratchRun scratch;
  return scratch.run;
}

void check_event(const Json& value) {
  const Json forwarded = graph::publication::pending_event(value);
  if (graph::publication::watched(value) && !value.is_object()) __builtin_trap();
  const Json type = value.is_object() ? value.value("type", Json()) : Json();
  const bool media = type == "artifact_ready" || type == "preview_ready";
  if (media && (forwarded.contains("artifact") || forwarded["type"] != "node_diagnostic")) __builtin_trap();
  if (!media && forwarded != value) __builtin_trap();
}

void check_pass(std::string_view text, const Json& event) {
  const fs::path& run = run_dir();
  std::ofstream(run / "run.json", std::ios::binary | std::ios::trunc) << text;
  // Nothing listens there: a pass that gets as far as an upload fails at once.
  auto client = graph::publication::publication_client();
  if (!client) std::abort();
  graph::publication::Publisher publisher("https://127.0.0.1:1/jobs/j", run, *client);
  auto pass = publisher.pass(event);
  (void)node_fuzz::run_bounded(std::move(pass));
  std::error_code ec;
  if (fs::exists(run / ".relay-publications", ec) && !fs::is_empty(run / ".relay-publications", ec)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_untyped(text);
  if (value) check_event(*value);
  Json event = {{"type", "preview_ready"}, {"node_id", "n"}, {"artifact", {{"path", "p.png"}}}};
  if (value && value->is_object() && value->contains("node_id")) event = *value;
  check_pass(text, event);
  return 0;
}
