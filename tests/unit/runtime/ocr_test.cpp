/*
 * Checks how an OCR model is chosen and how the command line is built, then runs
 * `extract_ocr_text` from end to end. In those runs a loopback HTTP server supplies the image and
 * a scripted ostrel answers the status query and the recognition. The installed models are read
 * first, then the image is downloaded into a directory of its own below the work root, and then
 * the recognition runs on it. The tests look at that directory afterwards, since it is removed
 * unless a failed run was asked to keep it.
 */
#include "runtime/ocr.hpp"

#include "fakes/loopback_http_server.hpp"
#include "testing/async_test.hpp"
#include "testing/fake_runtime_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/flag_during_run.hpp"

#include <gtest/gtest.h>

namespace node_lib::ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using protocol::OcrRequest;
using Backend = OcrModelSelection::Backend;

TEST(OcrModel, PreferenceOrderDecides) {
  struct Case {
    std::vector<std::string> installed;
    std::optional<OcrModelSelection> selected;
  };
  // The preference order decides, not the order of the installed list: in the first row lighton
  // wins although it comes second. Names must match exactly, so different case, a trailing space
  // or a mere prefix selects nothing.
  const std::vector<Case> cases = {
      {{"vision-ocr-infinity-pro-int8", "vision-ocr-lighton"}, OcrModelSelection{Backend::light_on, "vision-ocr-lighton"}},
      {{"vision-ocr-infinity-pro-int8", "vision-ocr-infinity-flash"},
       OcrModelSelection{Backend::infinity, "vision-ocr-infinity-flash"}},
      {{"image-x", "vision-ocr-infinity-pro-int8"}, OcrModelSelection{Backend::infinity, "vision-ocr-infinity-pro-int8"}},
      {{"Vision-OCR-Lighton", "vision-ocr-lighton ", "vision-ocr"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(select_ocr_model(c.installed), c.selected) << c.installed.size();
}

TEST(OcrArgs, BackendsTokensAndTemperature) {
  OcrRequest r{"http://x/i.png", 512, 0.0F};
  EXPECT_EQ(build_ocr_args("/w/input.png", r, {Backend::infinity, "vision-ocr-infinity-flash"}),
            (Args{"vision", "ocr", "/w/input.png", "--backend", "infinity", "--infinity-model",
                  "vision-ocr-infinity-flash", "--infinity-task", "doc2md", "--max-tokens", "512", "--temperature", "0",
                  "--quiet"}));
  struct Case {
    std::uint32_t max_tokens;
    float temperature;
    std::string tokens_text;
    std::string temperature_text;
  };
  // A token limit of 0 is raised to 1. Temperatures are written without trailing zeros, and a
  // negative one is passed on unchanged.
  for (const Case& c : {Case{0, 0.25F, "1", "0.25"}, Case{1, 0.0F, "1", "0"}, Case{2048, 1.5F, "2048", "1.5"},
                        Case{7, -3.0F, "7", "-3"}}) {
    r.max_tokens = c.max_tokens;
    r.temperature = c.temperature;
    // The byte 0xFF is not valid UTF-8, so the path argument carries the replacement character,
    // bytes EF BF BD, in its place.
    EXPECT_EQ(build_ocr_args(std::string("/w/\xff.jpg"), r, {Backend::light_on, "vision-ocr-lighton"}),
              (Args{"vision", "ocr", "/w/\xEF\xBF\xBD.jpg", "--backend", "lighton", "--model", "vision-ocr-lighton",
                    "--max-tokens", c.tokens_text, "--temperature", c.temperature_text, "--quiet"}))
        << c.max_tokens;
  }
}

// Eight signature bytes plus the six of " image" make 14, the count that the recognition text is
// expected to repeat.
constexpr std::string_view kPng{"\x89PNG\r\n\x1A\n image", 14};

class OcrRuns : public node_test::FakeRuntimeTest {
 protected:
  void SetUp() override {
    server_.on("/i.png", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, std::string(kPng), "image/png");
    });
    // This path never gets an answer, which holds a download open until the test ends it.
    server_.on("/silent", [](const node_test::RecordedRequest&) { return node_test::ServerReply::silence(); });
  }

  // The status document lists `models`; the recognition follows `ocr_rule` (its members after "args").
  node_test::FakeOstrel& fake_with(std::string models, std::string ocr_rule) {
    // The status document is a JSON string inside the scenario, so `models` must arrive with its
    // quotes already escaped, as in `kFlash`. `ocr_rule` is spliced in as bare members without
    // braces.
    return fake(R"([{"args":["status","--json"],"stdout":"{\"installedModels\":[)" + models +
                R"(]}"},{"args":["vision","ocr"],)" + ocr_rule + "}]");
  }
  // Without a value the variable is not passed at all, which is a different case from passing one
  // that does not switch keeping on.
  runtime::Runtime keeping(std::optional<std::string> keep) const {
    if (!keep) return runtime();
    return runtime({{std::string(kKeepFailedOcrVariable), *keep}});
  }
  fs::path area() const { return work_root() / "ocr"; }
  OcrRequest request(std::string path = "/i.png") const { return OcrRequest{server_.url(path), 0, 0.0F}; }
  // The outer optional is empty when the run itself did not finish; the inner Result holds the OCR
  // outcome. The flag is never raised here.
  std::optional<Result<OcrOutput>> run(OcrRequest r, std::optional<std::string> keep = std::nullopt) {
    async::CancelFlag flag;
    return node_test::run_async(extract_ocr_text(keeping(std::move(keep)), std::move(r), "ocr/1", flag.subscribe()));
  }

  static constexpr std::string_view kFlash = R"({\"id\":\"vision-ocr-infinity-flash\"})";
  static constexpr std::string_view kLightOn = R"({\"id\":\"vision-ocr-lighton\"})";
  node_test::LoopbackHttpServer server_;
};

TEST_F(OcrRuns, RecognisesTheDownloadedImage) {
  // The downloaded image is deleted after a successful run, so the fake copies its input here for
  // the later comparison.
  const fs::path copy = dir_ / "copy";
  auto& rt = fake_with(std::string(kFlash) + "," + std::string(kLightOn),
                       R"("media":{"input_copy":")" + copy.string() + R"("})");
  OcrRequest r = request();
  r.temperature = 0.25F;
  auto out = run(r);
  ASSERT_TRUE(out && out->ok()) << (out ? out->error().message() : "");
  EXPECT_EQ(**out, (OcrOutput{"read 14 bytes with vision-ocr-lighton\n\n(1 tokens at 0.25)", std::nullopt}));
  EXPECT_EQ(node_test::read_text(copy), kPng);
  const auto runs = rt.runs();
  ASSERT_FALSE(runs.empty());
  const Args& argv = runs.back();
  // The size is asserted before `argv[2]` is read as the image path.
  ASSERT_EQ(argv.size(), 12U);
  const fs::path image = argv[2];
  EXPECT_EQ(image.filename(), "input.png");
  EXPECT_EQ(image.parent_path().parent_path(), area());
  // The id "ocr/1" becomes the prefix "ocr_1-": its slash is replaced, so it cannot add a
  // directory level.
  EXPECT_EQ(image.parent_path().filename().string().rfind("ocr_1-", 0), 0U);
  EXPECT_EQ(argv, build_ocr_args(image, r, {Backend::light_on, "vision-ocr-lighton"}));
  EXPECT_TRUE(entries(area()).empty());
}

TEST_F(OcrRuns, OutcomesAndTheKeepRule) {
  struct Case {
    std::string name;
    std::string rule;
    std::string path;
    std::optional<std::string> keep;
    std::string result;  // the text, or the error
    bool ok;
    bool kept;
  };
  // Files are kept when the run failed and the variable is exactly "1"; "true" does not count, and
  // a success is cleaned up even with "1". Blank output is a failure despite exit code 0. The
  // killed child wrote no stderr, so its message ends after the colon.
  const std::vector<Case> cases = {
      {"outer white space only is trimmed", R"("stdout":"  first\n\nsecond\n")", "/i.png", "1", "first\n\nsecond", true,
       false},
      {"blank output", R"("stdout":"  \n \n")", "/i.png", std::nullopt, "ostrel vision ocr returned no text", false,
       false},
      {"blank output, kept", R"("stdout":" ")", "/i.png", "1", "ostrel vision ocr returned no text", false, true},
      {"failure with stderr", R"("stdout":"text","stderr":"\n out of memory \n","exit":1)", "/i.png", "1",
       "ostrel vision ocr failed: out of memory", false, true},
      {"killed", R"("signal":9)", "/i.png", "true", "ostrel vision ocr failed: ", false, false},
      {"not an image", R"("stdout":"x")", "/missing", std::nullopt,
       "OCR image download failed with HTTP status 404 Not Found", false, false},
  };
  for (const Case& c : cases) {
    fake_with(std::string(kFlash), c.rule);
    auto out = run(request(c.path), c.keep);
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_EQ(out->ok(), c.ok) << c.name << ": " << (out->ok() ? (*out)->text : out->error().message());
    EXPECT_EQ(c.ok ? (*out)->text : out->error().message(), c.result) << c.name;
    EXPECT_EQ(entries(area()).size(), c.kept ? 1U : 0U) << c.name;
    // A kept directory would otherwise be counted in the next case.
    fs::remove_all(area());
  }
}

TEST_F(OcrRuns, WithoutASupportedModelNothingIsCreated) {
  auto& rt = fake_with(R"({\"id\":\"vision-ocr-other\"},{\"id\":\"Vision-OCR-Lighton\"})", R"("stdout":"x")");
  auto out = run(request());
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(),
            "OCR requires an installed supported model: vision-ocr-lighton, vision-ocr-infinity-flash, or "
            "vision-ocr-infinity-pro-int8");
  // The model is chosen before any directory is made, so even the work root must not exist.
  EXPECT_FALSE(fs::exists(work_root()));
  for (const Args& argv : rt.runs()) EXPECT_NE(argv[0], "vision");
}

TEST_F(OcrRuns, CancelDuringTheDownload) {
  struct Case {
    bool value;
    std::optional<std::string> keep;
    std::string error;
    bool kept;
  };
  // Writing true cancels. Writing false is a change that is not a cancellation, and it ends the
  // run with an error of its own. A cancelled run counts as a failure for the keep rule.
  const std::vector<Case> cases = {
      {true, "1", "OCR extraction cancelled", true},
      {true, "true", "OCR extraction cancelled", false},
      {false, std::nullopt, "OCR cancellation channel changed unexpectedly", false},
  };
  for (const Case& c : cases) {
    auto& rt = fake_with(std::string(kFlash), R"("stdout":"x")");
    // The server and its request list are shared by the cases, so the wait is for one request more
    // than were there before.
    const std::size_t before = server_.requests().size();
    async::CancelFlag flag;
    auto extract = extract_ocr_text(keeping(c.keep), request("/silent"), "o1", flag.subscribe());
    auto arrived = node_test::requests_arrive(&server_, before + 1, 10s);
    // The flag is written once the request has arrived, which places the change inside the
    // download.
    auto out = node_test::run_async(node_test::write_flag_when(std::move(extract), std::move(arrived), &flag, c.value));
    ASSERT_TRUE(out && !out->ok());
    EXPECT_EQ(out->error().message(), c.error);
    EXPECT_EQ(entries(area()).size(), c.kept ? 1U : 0U) << c.error;
    for (const Args& argv : rt.runs()) EXPECT_NE(argv[0], "vision");
    fs::remove_all(area());
  }
}

TEST_F(OcrRuns, CancelDuringTheRunKillsTheChild) {
  const fs::path pid_file = dir_ / "ocr.pid";
  // The child hangs after writing its pid, so it ends only if it is killed.
  auto& rt = fake_with(std::string(kFlash), R"("pid_file":")" + pid_file.string() + R"(","hang":true)");
  async::CancelFlag flag;
  auto extract = extract_ocr_text(keeping("1"), request(), "o1", flag.subscribe());
  auto started = node_test::file_appears(pid_file, 10s);
  auto out = node_test::run_async(node_test::write_flag_when(std::move(extract), std::move(started), &flag, true));
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "OCR extraction cancelled");
  // The check covers the processes the fake recorded, not just the recognition.
  for (int pid : rt.pids()) EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_EQ(entries(area()).size(), 1U);  // a failure, kept on request
}

}  // namespace
}  // namespace node_lib::ostrel
