/*
 * Reads the text of one remote image by running the runtime's vision command on a downloaded copy.
 * extract_ocr_text settles the executable, the model and the work area, then
 * extract_ocr_text_with_binary wraps the steps of extract_in in a directory of the request's own,
 * made before them and cleaned up after them. Within the steps the download has to end first,
 * because the command line names the file it produced. One cancel flag covers both stages.
 */
#include "runtime/ocr.hpp"

#include "runtime/downloads.hpp"
#include "runtime/invoke.hpp"
#include "runtime/model_inventory.hpp"
#include "runtime/request_work.hpp"
#include "runtime/text.hpp"
#include "runtime/work_dir.hpp"
#include "support/utf8.hpp"

#include <algorithm>

namespace node_lib::ostrel {

namespace fs = std::filesystem;
using protocol::OcrRequest;

namespace {

constexpr std::string_view kUnexpectedChange = "OCR cancellation channel changed unexpectedly";

// Names the entries of kOcrModels by index, so a change to the array's length needs this sentence
// changed as well.
std::string no_model_text() {
  return "OCR requires an installed supported model: " + std::string(kOcrModels[0]) + ", " +
         std::string(kOcrModels[1]) + ", or " + std::string(kOcrModels[2]);
}

// Steps between the work directory's making and its clean-up: download and recognition.
async::Awaitable<Result<OcrOutput>> extract_in(std::string executable, OcrModelSelection selection, OcrRequest request,
                                               fs::path dir, async::CancelReceiver cancel) {
  std::string cancelled(kOcrCancelled);
  auto download = download_ocr_input(request.image_url, dir);
  std::string unexpected(kUnexpectedChange);
  // cancel and cancelled are copied here because the recognition below needs them again; its call
  // is their last use and may move them.
  auto fetching = download_unless_cancelled(std::move(download), cancel, cancelled, std::move(unexpected));
  auto image = co_await std::move(fetching);
  if (!image) co_return std::move(image).error();

  auto args = build_ocr_args(*image, request, selection);
  auto running = cancellable_command_output(std::move(executable), std::move(args), std::move(cancel),
                                            std::move(cancelled));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::move(ran).error();
  // A child that ran and exited with a failure is still a value in ran, so its exit status needs a
  // check apart from the error above.
  if (!ran->status.success()) co_return Error("ostrel vision ocr failed: " + printed_text(ran->stderr_data));
  OcrOutput out{.text = printed_text(ran->stdout_data), .tokens_generated = std::nullopt};
  // The text is trimmed already, so output of white space alone, such as a single newline, fails
  // here too.
  if (out.text.empty()) co_return Error("ostrel vision ocr returned no text");
  co_return out;
}

}  // namespace

std::optional<OcrModelSelection> select_ocr_model(const std::vector<std::string>& installed) {
  // The outer loop walks the supported models, not the installed list, so preference decides: with
  // infinity-pro-int8 installed ahead of infinity-flash, flash is still the one returned.
  for (std::string_view id : kOcrModels) {
    if (std::find(installed.begin(), installed.end(), id) == installed.end()) continue;
    // The backend follows from the position in kOcrModels: the first entry runs on light_on, the
    // others on infinity. Reordering the array would therefore pair models with the wrong backend.
    const auto backend = id == kOcrModels[0] ? OcrModelSelection::Backend::light_on
                                             : OcrModelSelection::Backend::infinity;
    return OcrModelSelection{.backend = backend, .model_id = std::string(id)};
  }
  return std::nullopt;
}

std::vector<std::string> build_ocr_args(const fs::path& image, const OcrRequest& request,
                                        const OcrModelSelection& selection) {
  std::vector<std::string> args{"vision", "ocr", text::utf8_lossy(image.string())};
  if (selection.backend == OcrModelSelection::Backend::light_on) {
    args.insert(args.end(), {"--backend", "lighton", "--model", selection.model_id});
  } else {
    args.insert(args.end(), {"--backend", "infinity", "--infinity-model", selection.model_id, "--infinity-task", "doc2md"});
  }
  // A max_tokens of 0 is sent as 1, while 500 stays 500.
  args.insert(args.end(), {"--max-tokens", std::to_string(std::max<std::uint32_t>(request.max_tokens, 1)),
                           "--temperature", float_text(request.temperature), "--quiet"});
  return args;
}

async::Awaitable<Result<OcrOutput>> extract_ocr_text(runtime::Runtime runtime, OcrRequest request, std::string ocr_id,
                                                     async::CancelReceiver cancel) {
  auto executable = co_await resolve_ostrel_binary(runtime);
  const std::vector<std::string> installed = co_await installed_capability_models(runtime);
  auto selection = select_ocr_model(installed);
  if (!selection) co_return Error(no_model_text());
  auto area = co_await work_dir::prepare(runtime.work_root, work_dir::kOcr);
  if (!area) co_return std::move(area).error();
  auto run = extract_ocr_text_with_binary(std::move(executable), std::move(*selection), std::move(request),
                                          std::move(*area), std::move(ocr_id), std::move(cancel),
                                          std::move(runtime.discovery.env));
  co_return co_await std::move(run);
}

async::Awaitable<Result<OcrOutput>> extract_ocr_text_with_binary(std::string executable, OcrModelSelection selection,
                                                                 OcrRequest request, fs::path work_root,
                                                                 std::string ocr_id, async::CancelReceiver cancel,
                                                                 env::Env env) {
  // The callable owns the request's data and moves it out when called, so it works for one call
  // only; run_in_request_dir makes just one.
  auto steps = [executable = std::move(executable), selection = std::move(selection), request = std::move(request),
                cancel = std::move(cancel)](fs::path dir) mutable {
    return extract_in(std::move(executable), std::move(selection), std::move(request), std::move(dir),
                      std::move(cancel));
  };
  // A cancelled request ends in an error as well, so its directory is also kept when the variable
  // asks for it.
  const bool keep_failed = keep_failed_work(env, kKeepFailedOcrVariable);
  auto run = run_in_request_dir<OcrOutput>(std::move(work_root), std::move(ocr_id), keep_failed, std::move(steps));
  co_return co_await std::move(run);
}

}  // namespace node_lib::ostrel
