/*
 * Asks the runtime's executable what it can do and turns the printed answers into lists of ids.
 * Text arrives from two commands, a JSON status document and an older plain table; plain functions
 * parse either into InstalledModel lists, and filters reduce those to the ids that count as
 * capabilities. The coroutines towards the end join the two halves: status first, the table when
 * that gives no answer, and help probes run in turn. No state is kept between calls, so each call
 * runs its commands anew. Failures become empty results, so callers cannot tell a broken runtime
 * from an empty one.
 */
#include "runtime/model_inventory.hpp"

#include "runtime/invoke.hpp"
#include "runtime/runtime_binary.hpp"
#include "support/first_occurrences.hpp"
#include "support/plain_text.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <array>

namespace node_lib::ostrel {

namespace {

// These judge models without a category; kCapabilityCategories judges those with one. Both name
// the same seven families, so a family added to one list but not the other is recognised only for
// half of the models. The trailing dash matters: "imagery-a" does not pass for "image-".
constexpr std::array<std::string_view, 7> kAdvertisablePrefixes = {
    "image-", "text-chat-", "music-", "video-", "speech-tts-", "speech-diarization-", "vision-ocr-"};
constexpr std::array<std::string_view, 7> kCapabilityCategories = {
    "image", "music", "video", "text-chat", "speech-tts", "vision-ocr", "speech-diarization"};
// Models other request kinds need installed, whether or not they were configured.
constexpr std::array<std::string_view, 3> kRequiredRuntimePrefixes = {"speech-tts-", "speech-diarization-",
                                                                      "vision-ocr-"};

constexpr std::string_view kSpeechTtsPrefix = "speech-tts-";
constexpr std::string_view kVisionOcrPrefix = "vision-ocr-";
// A status document must list both this protocol and the input format below. The record handed out
// repeats just these values, whatever else the runtime offers.
constexpr std::uint32_t kLiveAsrProtocol = 1;
constexpr std::string_view kLiveAsrInputFormat = "pcm-s16le/16000/mono";
constexpr std::uint32_t kLiveAsrMaxSessions = 1;

template <std::size_t N>
bool has_prefix(std::string_view id, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return id.starts_with(p); });
}

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

template <class T>
bool holds(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Makes the id alone the key of a model: a second row with the same id counts as a repeat even
// when its category differs, and the first row's category stays.
struct ModelId {
  std::string_view operator()(const InstalledModel& m) const { return m.id; }
};

// The status parser keeps repeated entries as they come, so repeats are dropped here.
std::vector<std::string> model_ids(const std::vector<InstalledModel>& models) {
  UniqueStrings ids;
  for (const auto& m : models) ids.add(m.id);
  return ids.take();
}

// What a successful run printed, as text; nothing when the runtime did not start or failed.
std::optional<std::string> successful_stdout(Result<Output>& ran) {
  // The result is tested before the exit status, as there is no Output to look at when the run
  // itself failed. Text printed by a command that exits with a failure is discarded, even if it
  // would parse.
  if (!ran.ok() || !ran->status.success()) return std::nullopt;
  return text::utf8_lossy(std::move(ran->stdout_data));
}

Awaitable<std::optional<std::string>> run_status(runtime::Runtime runtime) {
  std::vector<std::string> args{"status", "--json"};
  auto ran = co_await ostrel_output(std::move(runtime), std::move(args));
  co_return successful_stdout(ran);
}

Awaitable<std::optional<std::string>> run_model_list(runtime::Runtime runtime) {
  std::vector<std::string> args{"model", "list"};
  auto ran = co_await ostrel_output(std::move(runtime), std::move(args));
  co_return successful_stdout(ran);
}

// One command to try and the words it earns when supported. The views must refer to text that
// outlives the probing loop, which suspends between uses; string literals do, a temporary
// std::string would leave them dangling.
struct HelpProbe {
  std::array<std::string_view, 3> args;
  std::vector<std::string_view> adds;
};

}  // namespace

// A failure here is passed up through the enclosing readers, so one entry without an id makes the
// whole status document unreadable instead of losing just that entry.
json::Outcome read_installed_model(json::Value v, InstalledModel& out) {
  json::ObjectReader r(v, "struct InstalledModel");
  r.required("id", out.id);
  r.optional("category", out.category);
  return r.finish();
}

json::Outcome read_ostrel_status_capabilities(json::Value v, OstrelStatusCapabilities& out) {
  json::ObjectReader r(v, "struct OstrelStatusCapabilities");
  // An absent protocol or format list becomes an empty one, in which
  // parse_asr_streaming_capabilities finds no match, so it reports no live transcription. An
  // absent backend list still allows a record, with no backends.
  r.defaulted("asrStreamingProtocols", out.asr_streaming_protocols, std::vector<std::uint32_t>{});
  r.defaulted("asrStreamingInputFormats", out.asr_streaming_input_formats, std::vector<std::string>{});
  r.defaulted("asrStreamingBackends", out.asr_streaming_backends, std::vector<std::string>{});
  return r.finish();
}

json::Outcome read_ostrel_status(json::Value v, OstrelStatus& out) {
  json::ObjectReader r(v, "struct OstrelStatus");
  r.required("installedModels", out.installed_models, read_installed_model);
  r.optional("capabilities", out.capabilities, read_ostrel_status_capabilities);
  return r.finish();
}

std::optional<OstrelStatus> parse_ostrel_status(std::string_view stdout_text) {
  // Lives only for this call; the decoded structures own their strings and do not refer to it.
  const std::string decoded = text::utf8_lossy(stdout_text);
  auto status = json::decode<OstrelStatus>(decoded, read_ostrel_status, json::Positions::omit);
  if (!status) return std::nullopt;  // why it is unreadable does not matter to anyone
  return std::move(*status);
}

std::vector<InstalledModel> parse_model_list_inventory(std::string_view text) {
  FirstOccurrences<InstalledModel, ModelId> models;
  for (std::string_view raw : text::lines(text)) {
    const std::string_view line = text::trim_unicode(raw);
    if (line.empty()) continue;
    // One or two leading dashes make a bullet, three or more a separator. "- video-a ready" gives
    // the id "video-a"; a line such as "--- ---" falls through to the column test and fails there.
    if (line.starts_with("-") && !line.starts_with("---")) {
      // A line of dashes alone has no other character, so the search gives npos; limiting it to
      // the line's size yields an empty rest, where substr would otherwise throw.
      const std::string_view rest = line.substr(std::min(line.find_first_not_of('-'), line.size()));
      const auto words = text::split_whitespace(rest);
      if (!words.empty()) models.add(InstalledModel{std::string(words.front()), std::nullopt});
      continue;
    }
    const auto columns = text::split_whitespace(line);
    // "video-a video installed" gives id "video-a" with category "video". "video-a video not
    // installed" is skipped, because its third word is "not".
    if (columns.size() >= 3 && columns[2] == "installed")
      models.add(InstalledModel{std::string(columns[0]), std::string(columns[1])});
  }
  return models.take();
}

std::optional<std::vector<InstalledModel>> model_list_inventory(std::string_view text) {
  auto rows = parse_model_list_inventory(text);
  if (!rows.empty()) return rows;
  // A table that lists no installed model still is a table.
  if (runtime_binary::recognizes_legacy_model_list(text)) return rows;
  return std::nullopt;
}

bool is_advertisable_model_id(std::string_view id) { return has_prefix(id, kAdvertisablePrefixes); }

std::vector<std::string> installed_capability_model_ids(const std::vector<InstalledModel>& models) {
  UniqueStrings ids;
  for (const auto& m : models) {
    // A category that is present decides alone: id "image-a" with category "other" is left out,
    // while id "custom" with category "image" is taken. The comparison is exact, so "Image" does
    // not match.
    const bool taken = m.category ? is_one_of(*m.category, kCapabilityCategories) : is_advertisable_model_id(m.id);
    if (taken) ids.add(m.id);
  }
  return ids.take();
}

// Unreadable text and a document without capability models look the same here;
// installed_capability_models relies on this and tries the table in both cases.
std::vector<std::string> parse_status_capability_models(std::string_view stdout_text) {
  auto status = parse_ostrel_status(stdout_text);
  if (!status) return {};
  return installed_capability_model_ids(status->installed_models);
}

std::vector<std::string> parse_model_list_capability_models(std::string_view text) {
  return installed_capability_model_ids(parse_model_list_inventory(text));
}

std::vector<std::string> configured_capability_models(const std::vector<std::string>& configured) {
  UniqueStrings ids;
  for (const auto& id : configured) {
    // Trimming comes before the prefix test, which " image-a" would otherwise fail. The trimmed
    // form is what gets stored.
    const std::string_view trimmed = text::trim_unicode(id);
    if (is_advertisable_model_id(trimmed)) ids.add(trimmed);
  }
  return ids.take();
}

// Only ids are passed in, so the installed models are chosen by prefix and their category plays no
// part.
std::vector<std::string> include_required_runtime_models(std::vector<std::string> ids,
                                                         const std::vector<std::string>& installed) {
  UniqueStrings result;
  for (auto& id : ids) result.keep(std::move(id));
  for (const auto& id : installed)
    if (has_prefix(id, kRequiredRuntimePrefixes)) result.add(id);
  return result.take();
}

std::optional<protocol::AsrStreamingCapabilities> parse_asr_streaming_capabilities(std::string_view stdout_text) {
  auto status = parse_ostrel_status(stdout_text);
  if (!status || !status->capabilities) return std::nullopt;
  const OstrelStatusCapabilities& caps = *status->capabilities;
  // Protocols 1 and 2 together give a record that names 1 alone; a list with only 2 gives none.
  if (!holds(caps.asr_streaming_protocols, kLiveAsrProtocol)) return std::nullopt;
  if (!holds(caps.asr_streaming_input_formats, std::string(kLiveAsrInputFormat))) return std::nullopt;

  // Compares whole ids, so a longer id that merely begins with the wanted one does not count.
  auto installed = [&](std::string_view id) {
    return std::any_of(status->installed_models.begin(), status->installed_models.end(),
                       [&](const InstalledModel& m) { return m.id == id; });
  };
  // Looked up once each, not once per backend word.
  const bool parakeet = installed("speech-asr-parakeet");
  const bool qwen = installed("speech-asr-qwen3");
  protocol::AsrStreamingCapabilities record;
  record.protocols = {kLiveAsrProtocol};
  record.input_formats = {std::string(kLiveAsrInputFormat)};
  record.max_sessions = kLiveAsrMaxSessions;
  // Just the two backends tested below depend on an installed model; another word that
  // asr_backend_from_string recognises goes into the record without such a check.
  for (const auto& word : caps.asr_streaming_backends) {
    const auto backend = protocol::asr_backend_from_string(word);
    if (!backend) continue;
    if (*backend == protocol::AsrBackend::parakeet && !parakeet) continue;
    if (*backend == protocol::AsrBackend::qwen && !qwen) continue;
    record.backends.push_back(*backend);
  }
  return record;
}

Awaitable<std::vector<std::string>> installed_models(runtime::Runtime runtime) {
  // The runtime is copied here because the table command may still need it; that second call is
  // its last use and moves it.
  const auto status_out = co_await run_status(runtime);
  if (status_out) {
    // A readable document answers, even when it lists nothing.
    if (auto status = parse_ostrel_status(*status_out)) co_return model_ids(status->installed_models);
  }
  const auto table_out = co_await run_model_list(std::move(runtime));
  if (table_out) {
    if (auto models = model_list_inventory(*table_out)) co_return model_ids(*models);
  }
  co_return std::vector<std::string>{};
}

Awaitable<std::vector<std::string>> installed_capability_models(runtime::Runtime runtime) {
  const auto status_out = co_await run_status(runtime);
  if (status_out) {
    // An empty list is no final answer here, unlike in installed_models. A status document that
    // lists only "speech-asr-qwen3" without a category yields nothing, since no capability prefix
    // fits, and the table is asked next.
    auto ids = parse_status_capability_models(*status_out);
    if (!ids.empty()) co_return ids;
  }
  // Also after a readable document without capability models.
  const auto table_out = co_await run_model_list(std::move(runtime));
  if (table_out) {
    auto ids = parse_model_list_capability_models(*table_out);
    if (!ids.empty()) co_return ids;
  }
  co_return std::vector<std::string>{};
}

Awaitable<std::vector<std::string>> capability_models_from(runtime::Runtime runtime, std::vector<std::string> ids) {
  auto any_with = [&](std::string_view prefix) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.starts_with(prefix); });
  };
  // Both flags are taken from the incoming ids before any probe runs, so the words that probes add
  // cannot switch on another probe.
  const bool speech_synthesis = any_with(kSpeechTtsPrefix);
  const bool text_recognition = any_with(kVisionOcrPrefix);

  // The incoming ids go in first, which puts them ahead of the capability words in the result.
  UniqueStrings result;
  for (const auto& id : ids) result.add(id);

  // In this order; the two conditional probes run only when their model family is installed.
  std::vector<HelpProbe> probes;
  probes.push_back({{"image", "generate", "--help"}, {"image"}});
  probes.push_back({{"text", "chat", "--help"}, {"text"}});
  probes.push_back({{"music", "generate", "--help"}, {"music"}});
  probes.push_back({{"video", "generate", "--help"}, {"video"}});
  probes.push_back({{"speech", "transcribe", "--help"}, {"asr"}});
  if (speech_synthesis) probes.push_back({{"speech", "synthesize", "--help"}, {"talk-nano"}});
  if (text_recognition) probes.push_back({{"vision", "ocr", "--help"}, {"ocr"}});
  // A single successful probe adds both words; the model id is added without checking that this
  // model is installed.
  probes.push_back({{"text", "embed", "--help"}, {"embed", "text-embed-qwen3-0.6b"}});

  for (const auto& probe : probes) {
    // Builds owned strings for each command, as the probe holds only views.
    std::vector<std::string> args(probe.args.begin(), probe.args.end());
    // Each probe is awaited before the next starts, so their times add up: six commands in a row,
    // or eight when both speech synthesis and text recognition models are present. An unsupported
    // group is left out and the rest still run.
    const bool supported = co_await command_supports(runtime, std::move(args));
    if (!supported) continue;
    for (std::string_view word : probe.adds) result.add(word);
  }
  co_return result.take();
}

}  // namespace node_lib::ostrel
