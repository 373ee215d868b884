// The model inventory at 100, 1,000, 10,000 and 30,000 installed models: what the node itself spends
// per model, (1) reading the runtime's status document and model table into the inventory's lists
// in-process, and (2) the whole inventory through a runtime (the fake runtime printing those texts),
// counted as this process's CPU time, which leaves out the runtime children's own. A linear
// inventory costs about the same per model at every size.
// Usage: inventory_bench [rounds, default 5]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/run_host.hpp"
#include "bench/measure.hpp"
#include "fakes/fake_ostrel.hpp"
#include "platform/process/broken_pipes.hpp"
#include "runtime/model_inventory.hpp"
#include "runtime/runtime_inventory.hpp"
#include "support/json_write.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace node_lib;
using bench::Clock;

volatile std::size_t g_sink = 0;

std::string model_id(std::size_t i) {
  static const char* const families[] = {"image-", "text-chat-", "music-", "video-", "speech-tts-", "vision-ocr-",
                                         "speech-asr-", "text-embed-"};
  return std::string(families[i % 8]) + "model-" + std::to_string(i);
}

// Every tenth model listed twice, as a runtime that reports variants of one model can.
std::string status_document(std::size_t models) {
  static const char* const categories[] = {"image", "text-chat", "music", "video", "speech-tts", "vision-ocr",
                                           "speech-asr", "text-embed"};
  std::string s = "{\"version\":\"2.0\",\"installedModels\":[";
  for (std::size_t i = 0; i < models + models / 10; ++i) {
    const std::size_t m = i < models ? i : (i - models) * 10;
    if (i) s += ',';
    s += "{\"id\":";
    json::append_string(s, model_id(m));
    s += ",\"category\":\"" + std::string(categories[m % 8]) + "\",\"size\":123456789}";
  }
  s += "],\"capabilities\":{\"asrStreamingProtocols\":[1],\"asrStreamingInputFormats\":[\"pcm-s16le/16000/mono\"]}}";
  return s;
}

std::string model_table(std::size_t models) {
  std::string s = "ID                      Category     Status\n------------------------------------------\n";
  for (std::size_t i = 0; i < models + models / 10; ++i) {
    const std::size_t m = i < models ? i : (i - models) * 10;
    s += model_id(m) + "  image  installed\n";
  }
  return s;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The lists the inventory builds from the two texts, as the probes build them.
std::size_t lists_from(const std::string& status, const std::string& table) {
  std::size_t n = 0;
  auto parsed = ostrel::parse_ostrel_status(status);
  if (!parsed) std::abort();
  std::vector<std::string> installed;
  for (const auto& m : parsed->installed_models) installed.push_back(m.id);
  const auto capability = ostrel::parse_status_capability_models(status);
  n += ostrel::include_required_runtime_models(capability, installed).size();
  n += ostrel::configured_capability_models(installed).size();
  const auto rows = ostrel::model_list_inventory(table);
  if (!rows) std::abort();
  n += rows->size();
  n += ostrel::parse_model_list_capability_models(table).size();
  return n;
}

std::string scenario(const std::string& status, const std::string& table) {
  std::string s = "{\"rules\":[{\"args\":[\"--version\"],\"stdout\":\"ostrel 2.0.0\\n\"},"
                  "{\"args\":[\"status\",\"--json\"],\"stdout\":";
  json::append_string(s, status);
  s += "},{\"args\":[\"model\",\"list\"],\"stdout\":";
  json::append_string(s, table);
  s += "}],\"default\":{\"exit\":2,\"stderr\":\"unknown command\\n\"}}";
  return s;
}

// One whole inventory through the runtime: the runtime record and the capability models, as the
// node's inventory probes run them; the number of ids, to keep the work from being dropped.
boost::asio::awaitable<std::size_t> through_runtime(runtime::Runtime runtime) {
  auto recording = ostrel::runtime_inventory(runtime);
  const ostrel::RuntimeInventory record = co_await std::move(recording);
  auto finding = ostrel::capability_models(runtime, {});
  const std::vector<std::string> capability = co_await std::move(finding);
  co_return record.installed_models.size() + capability.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Its runs start through the run host built with it, as the program's do.
  node_lib::platform::run_host::use_program(NODE_RUN_HOST);
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  node_test::TempDir dir;
  node_test::PinnedFakeOstrel fake;
  const std::vector<std::size_t> sizes = {100, 1000, 10000, 30000};
  std::vector<double> in_process(sizes.size()), whole(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::size_t n = sizes[k];
    const std::string status = status_document(n);
    const std::string table = model_table(n);
    // Enough repetitions for a measurable time at the small sizes.
    const int reps = static_cast<int>(std::max<std::size_t>(1, 20000 / n));
    std::vector<double> local, through;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      for (int i = 0; i < reps; ++i) g_sink = g_sink + lists_from(status, table);
      local.push_back(bench::seconds_since(start) / reps / static_cast<double>(n));
    }
    fake.pin(dir.path() / ("runtime-" + std::to_string(n)), scenario(status, table));
    const int runs = static_cast<int>(std::max<std::size_t>(1, 2000 / n));
    for (int r = 0; r < rounds; ++r) {
      const double cpu = cpu_seconds();
      for (int i = 0; i < runs; ++i) {
        auto got = node_test::run_async(through_runtime(fake.runtime()), std::chrono::seconds(120));
        if (!got || *got == 0) std::abort();
        g_sink = g_sink + *got;
      }
      through.push_back((cpu_seconds() - cpu) / runs / static_cast<double>(n));
    }
    in_process[k] = bench::median(local);
    whole[k] = bench::median(through);
    std::printf("%6zu models: in-process lists %.3f us/model, whole inventory through a runtime %.3f us/model "
                "(node CPU, %.2f ms in all)\n",
                n, in_process[k] * 1e6, whole[k] * 1e6, whole[k] * static_cast<double>(n) * 1e3);
  }
  for (std::size_t k = 1; k < sizes.size(); ++k) {
    std::printf("per-model cost at %zu against 100: in-process %.2fx, through a runtime %.2fx\n", sizes[k],
                in_process[k] / in_process[0], whole[k] / whole[0]);
  }
  return 0;
}
