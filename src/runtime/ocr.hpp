// Text recognition of one remote image with the runtime's "vision ocr": the choice of model and
// backend among the installed ones, the command line, and one request's run in a work directory of
// its own below the runtime's "ocr" area.
#pragma once

#include "protocol/requests.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

inline constexpr std::string_view kOcrCancelled = "OCR extraction cancelled";
// Set to exactly "1", a failed request's work directory stays for diagnosis.
inline constexpr std::string_view kKeepFailedOcrVariable = "OSTREL_NODE_KEEP_FAILED_OCR";

// The supported models, most preferred first.
inline constexpr std::array<std::string_view, 3> kOcrModels = {
    "vision-ocr-lighton", "vision-ocr-infinity-flash", "vision-ocr-infinity-pro-int8"};

// The model to run and the runtime backend that runs it.
struct OcrModelSelection {
  enum class Backend : std::uint8_t { light_on, infinity };
  Backend backend = Backend::light_on;
  std::string model_id;

  friend bool operator==(const OcrModelSelection&, const OcrModelSelection&) = default;
};

// What one recognition gives: the text (never empty) and no token count (the runtime prints none).
struct OcrOutput {
  std::string text;
  std::optional<std::uint32_t> tokens_generated;

  friend bool operator==(const OcrOutput&, const OcrOutput&) = default;
};

// The most preferred supported model among the installed ids (exact, case-sensitive); the order of
// the installed list does not matter.
std::optional<OcrModelSelection> select_ocr_model(const std::vector<std::string>& installed);

// "vision", "ocr", the image path, the backend's options, "--max-tokens" max(N, 1), "--temperature"
// in its shortest form, "--quiet".
std::vector<std::string> build_ocr_args(const std::filesystem::path& image, const protocol::OcrRequest& request,
                                        const OcrModelSelection& selection);

// One recognition: resolves the runtime, selects the model from its installed capability models
// (failing before anything is written when none is supported) and runs
// `extract_ocr_text_with_binary` in the runtime's work root "ocr" area (made private first), with the
// runtime environment's keep rule.
async::Awaitable<Result<OcrOutput>> extract_ocr_text(runtime::Runtime runtime, protocol::OcrRequest request,
                                                     std::string ocr_id, async::CancelReceiver cancel);

// Makes work_root/"<ocr_id>-<t>", downloads the image into it (racing the cancel flag), runs the
// recognition (killed on a cancel) and removes the directory, unless the run failed and `env` sets
// OSTREL_NODE_KEEP_FAILED_OCR to "1". Errors are the texts the relay is sent.
async::Awaitable<Result<OcrOutput>> extract_ocr_text_with_binary(std::string executable, OcrModelSelection selection,
                                                                 protocol::OcrRequest request,
                                                                 std::filesystem::path work_root, std::string ocr_id,
                                                                 async::CancelReceiver cancel, env::Env env);

}  // namespace node_lib::ostrel
