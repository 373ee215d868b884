/*
 * Runs image, music and video generation against a scripted command-line program and a local HTTP
 * server, then checks the child's arguments, the files left in the work directory and the error
 * texts. A test calls runtime() first, which installs a new fake with its own run log; image(),
 * music() or video() then drive the coroutine to its end and reduce the opened output to its path,
 * and generations() reads the log back. The later tests build their own coroutines, to drop a run
 * halfway or send the same job twice, and order their steps by the pid and done files the child
 * writes.
 */
#include "runtime/generation.hpp"
#include "runtime/generation_files.hpp"
#include "runtime/image.hpp"
#include "runtime/music.hpp"
#include "runtime/video.hpp"

#include "fakes/fake_ostrel.hpp"
#include "fakes/loopback_http_server.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/race.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/async_result.hpp"
#include "testing/file_wait.hpp"
#include "testing/pool_hold.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace node_lib::ostrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using node_test::RecordedRequest;
using node_test::ServerReply;
using protocol::JobKind;
using protocol::JobRequest;
using Args = std::vector<std::string>;

// The s suffix makes a std::string of the full length. Built from a plain literal, the text would
// end at the first NUL, after four characters.
const std::string kFlac = "fLaC\0\0\0\x22 streaminfo and frames"s;

// Returns the text as a complete JSON string, quotes and escapes included, so callers join it
// straight after a key's colon without adding quotes.
std::string text_json(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Fixture with a scratch directory, an HTTP server for the input files and the current fake
// program. Call runtime() before any method that runs a job or reads the log, because fake_ is
// empty until then. A second call replaces the fake, so generations() afterwards shows just the
// runs made since that call.
class Generation : public node_test::TempDirTest {
 protected:
  Generation() {
    server_.on("/in.png", [](const RecordedRequest&) { return ServerReply::text(200, "input image", "image/png"); });
    server_.on("/ref.png", [](const RecordedRequest&) { return ServerReply::text(200, "ref image", "image/png"); });
    server_.on("/end.png", [](const RecordedRequest&) { return ServerReply::text(200, "end image", "image/png"); });
    server_.on("/a.flac", [](const RecordedRequest&) { return ServerReply::text(200, kFlac, "audio/flac"); });
    server_.on("/missing", [](const RecordedRequest&) { return ServerReply::text(404, "no"); });
    fs::create_directories(work_);
  }
  // A runtime whose image help mentions JSON progress when `progress_help`, whose resident session
  // is supported when `session`, and whose generations follow `generate` (generate_echo options).
  node_test::FakeOstrel& runtime(bool progress_help = true, bool session = false, std::string generate = "{}",
                                 std::string extra_rule = "") {
    const std::string help = progress_help ? "Usage: ... [--progress-json]\n" : "Usage: ...\n";
    // The rules go from special to general: the help and session probes first, then extra_rule,
    // then generate_echo, which names no args and takes what is left. An extra rule can thus
    // change one command while the others still echo. extra_rule may hold several objects joined
    // by commas, since it is pasted into the array as it is.
    std::string s = "{\"rules\":[{\"args\":[\"image\",\"generate\",\"--help\"],\"exact\":true,\"stdout\":" +
                    text_json(help) + "},{\"args\":[\"video\",\"session\",\"--help\"],\"stdout\":" +
                    text_json(session ? "--prompt-cache-capacity N\n" : "--model M\n") +
                    "},{\"args\":[\"video\",\"session\"],\"video_session\":{}}," +
                    (extra_rule.empty() ? "" : extra_rule + ",") + "{\"generate_echo\":" + generate + "}]}";
    // A fresh name each time: a log of its own.
    fake_.emplace(dir_.path(), "ostrel-" + std::to_string(++fakes_), s);
    // The reference is good until the next runtime() call, whose emplace destroys this fake.
    return *fake_;
  }
  // Needs an earlier runtime() call, since it dereferences fake_.
  std::string exe() const { return fake_->launcher().string(); }
  // Runs without the help probes and session probes.
  std::vector<Args> generations() const {
    // A run is the argument list without the program name, so run[0] is the kind and run[1] the
    // command. The size test drops the three-argument "image generate --help" probe, while a real
    // job whose prompt is "--help" has more arguments and stays. Session runs have "session" at
    // run[1] and drop out too. Preflight runs are kept.
    std::vector<Args> out;
    for (auto& run : fake_->runs())
      if (run.size() > 3 && run[1] == "generate") out.push_back(run);
    return out;
  }
  // The opened output's name.
  static Result<fs::path> name_of(Result<platform::ReadOnlyFile> out) {
    // The error moves across unchanged, so tests can compare its exact text.
    if (!out) return std::move(out).error();
    return out->path();
  }
  // Blocks until the job is over. The default id suits tests with a single output; a test that
  // compares several outputs passes its own ids, because the id names the files.
  Result<fs::path> image(JobRequest r, std::string id = "job-1",
                         std::optional<JobProgressSender> progress = std::nullopt) {
    return name_of(
        node_test::run_result(generate_image_with_binary(exe(), std::move(r), work_, std::move(id), std::move(progress))));
  }
  Result<fs::path> music(JobRequest r, std::string id = "job-1") {
    return name_of(node_test::run_result(generate_music_with_binary(exe(), std::move(r), work_, std::move(id))));
  }
  // The resident session outlives the job that started it, so it is closed inside the same
  // coroutine, after the result is in hand and whether or not the job succeeded. Without that, a
  // later job could meet a session started from an earlier fake.
  Result<fs::path> video(JobRequest r, std::string id = "job-1", VideoTimings timings = {}) {
    // The coroutine reaches its captures through this closure, so the closure has to be a named
    // local that lives until run_result returns.
    auto body = [&]() -> Awaitable<Result<platform::ReadOnlyFile>> {
      auto out = co_await generate_video_with_binary(exe(), std::move(r), work_, std::move(id), timings);
      co_await resident_video::close();
      co_return out;
    };
    return name_of(node_test::run_result(body()));
  }
  // Gives the path as the child sees it in its arguments. A name such as "../parsed" lands beside
  // the work directory, which keeps a test's own bookkeeping files apart from the job's files.
  std::string w(std::string_view name) const { return (work_ / name).string(); }

  node_test::LoopbackHttpServer server_;
  // dir_ belongs to the base class and so exists before this initializer runs. The constructor
  // creates the directory itself.
  fs::path work_ = dir_ / "work";
  std::optional<node_test::FakeOstrel> fake_;
  // Counts the runtime() calls, giving the names ostrel-1, ostrel-2 and so on.
  int fakes_ = 0;
};

// A success turns into "ok: " and the path, so a test that expects an error fails with a readable
// text instead of reading an error that is not there.
std::string error_of(const Result<fs::path>& r) { return r ? "ok: " + r->string() : r.error().message(); }

// Leaves the other fields at their defaults, so a test sets just what it is about. Music jobs keep
// the zero width and height, and their expected arguments carry no size.
JobRequest job(JobKind kind, std::string prompt, std::uint32_t width = 0, std::uint32_t height = 0) {
  JobRequest r;
  r.kind = kind;
  r.prompt = std::move(prompt);
  r.width = width;
  r.height = height;
  return r;
}

// Compares whole argument lists, so a changed order, an extra option or a lost one fails the test.
// The first job shows the defaults, the second each optional field in use.
TEST_F(Generation, ImageArgumentsMinimalAndFull) {
  runtime(true);
  auto minimal = image(job(JobKind::image, "a cat", 1024, 768));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(*minimal, work_ / "job-1.png");
  JobRequest full = job(JobKind::image, "--help", 512, 512);
  // An empty model is passed on as an empty argument; the default model stands in just when the
  // field is unset, as in the first job.
  full.model = "";
  full.negative_prompt = "blur";
  full.steps = 4;
  full.seed = -1;
  full.input_image_url = server_.url("/in.png");
  full.input_image_data = "aGk=";  // the URL wins
  full.input_strength = 0.75F;
  // The blank entry is skipped but keeps its place in the numbering, so the files are ref-1 and
  // ref-2 with no ref-0. The repeated URL is not merged: it gives two files and two --ref-image
  // options.
  full.reference_image_urls = std::vector<std::string>{"", server_.url("/ref.png"), server_.url("/ref.png")};
  // The slash in the id becomes an underscore, so "job/2" names job_2.png in the work directory
  // rather than a file in a subdirectory.
  auto done = image(full, "job/2");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, work_ / "job_2.png");
  EXPECT_EQ(node_test::read_text(work_ / "job_2-input.png"), "input image");
  // The .jpg name belongs to decoded input data, so its absence shows that the URL was used and
  // the data was not written as well.
  EXPECT_FALSE(fs::exists(work_ / "job_2-input.jpg"));
  EXPECT_EQ(node_test::read_text(work_ / "job_2-ref-1.png"), "ref image");
  EXPECT_FALSE(fs::exists(work_ / "job_2-ref-0.png"));
  const std::vector<Args> expected = {
      {"image", "generate", "--prompt", "a cat", "--model", "image-klein-9b", "--output", w("job-1.png"), "--width",
       "1024", "--height", "768", "--progress-json"},
      {"image", "generate", "--prompt", "--help", "--model", "", "--output", w("job_2.png"), "--width", "512",
       "--height", "512", "--progress-json", "--negative-prompt", "blur", "--steps", "4", "--seed", "-1", "--input",
       w("job_2-input.png"), "--strength", "0.75", "--ref-image", w("job_2-ref-1.png"), "--ref-image",
       w("job_2-ref-2.png")},
  };
  EXPECT_EQ(generations(), expected);

  // Without the flag in the help text, no "--progress-json"; a decoded input is a .jpg; no strength
  // without an input; an empty negative prompt and steps 0 are left out.
  runtime(false);
  JobRequest plain = job(JobKind::image, "a dog", 64, 64);
  plain.negative_prompt = "";
  plain.input_strength = 0.5F;
  ASSERT_TRUE(image(plain));
  JobRequest decoded = job(JobKind::image, "a dog", 64, 64);
  // This is base64 for "hi", which is what the saved input must hold.
  decoded.input_image_data = "aGk=";
  // Whole numbers are written without a fraction: 1.0F becomes "1", where 0.75F above became
  // "0.75".
  decoded.input_strength = 1.0F;
  ASSERT_TRUE(image(decoded, "job-3"));
  EXPECT_EQ(node_test::read_text(work_ / "job-3-input.jpg"), "hi");
  const std::vector<Args> without = {
      {"image", "generate", "--prompt", "a dog", "--model", "image-klein-9b", "--output", w("job-1.png"), "--width",
       "64", "--height", "64"},
      {"image", "generate", "--prompt", "a dog", "--model", "image-klein-9b", "--output", w("job-3.png"), "--width",
       "64", "--height", "64", "--input", w("job-3-input.jpg"), "--strength", "1"},
  };
  EXPECT_EQ(generations(), without);
}

// Inputs are prepared before the child is started, so a bad input costs no generation. Image and
// video jobs must word the base64 error alike.
TEST_F(Generation, BadBase64AndFailedDownloadsStartNoGeneration) {
  runtime(true);
  // The three texts break strict decoding in different ways: a data URL prefix, missing padding
  // and a line break inside the data.
  for (const std::string data : {"data:image/png;base64,aGk=", "aGk", "aG\nk="}) {
    JobRequest r = job(JobKind::image, "a cat", 64, 64);
    r.input_image_data = data;
    const auto e = error_of(image(r));
    EXPECT_TRUE(e.starts_with("bad input_image_data: invalid base64")) << data << ": " << e;
    JobRequest v = job(JobKind::video, "a cat", 64, 64);
    v.input_image_data = data;
    EXPECT_EQ(error_of(video(v)), e) << data;
  }
  JobRequest missing = job(JobKind::image, "a cat", 64, 64);
  missing.reference_image_urls = std::vector<std::string>{server_.url("/missing"), server_.url("/ref.png")};
  // The references are fetched in order and the first failure ends the job, so the good second URL
  // leaves no ref-1 file behind.
  EXPECT_EQ(error_of(image(missing)), "download " + server_.url("/missing") + " failed: 404 Not Found");
  EXPECT_FALSE(fs::exists(work_ / "job-1-ref-1.png"));
  EXPECT_TRUE(generations().empty());
}

// The music prompt is a positional argument. The "--" ahead of it makes the child read a prompt
// such as "--help" or "-5 degrees" as text, so it has to come after the last option.
TEST_F(Generation, MusicArgumentsPutThePromptAfterTheOptions) {
  runtime(true, false, "{\"parsed_file\":" + text_json(w("../parsed")) + "}");
  ASSERT_TRUE(music(job(JobKind::music, "calm piano")));
  JobRequest full = job(JobKind::music, "--help");
  full.model = "music-other";
  full.duration_seconds = 12.5;
  full.steps = 30;
  full.seed = 7;
  // Lyrics with some content keep their outer spaces, while the blank lyrics further down, just
  // spaces and a line break, are left out together with their option.
  full.lyrics = "  la la  ";
  auto done = music(full, "song/1");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, work_ / "song_1.wav");
  JobRequest blank = job(JobKind::music, "-5 degrees");
  // A whole number of seconds is written as "30", and the 12.5 above as "12.5".
  blank.duration_seconds = 30;
  blank.lyrics = " \n ";
  ASSERT_TRUE(music(blank, "song-2"));
  const std::vector<Args> expected = {
      {"music", "generate", "--model", "music-acestep", "--output", w("job-1.wav"), "--quiet", "--", "calm piano"},
      {"music", "generate", "--model", "music-other", "--output", w("song_1.wav"), "--quiet", "--duration", "12.5",
       "--steps", "30", "--seed", "7", "--lyrics", "  la la  ", "--", "--help"},
      {"music", "generate", "--model", "music-acestep", "--output", w("song-2.wav"), "--quiet", "--duration", "30",
       "--", "-5 degrees"},
  };
  EXPECT_EQ(generations(), expected);
  // The fake read the prompts as texts, not as options.
  const std::string parsed = node_test::read_text(dir_ / "parsed");
  EXPECT_NE(parsed.find("\"texts\":[\"--help\"]"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("\"texts\":[\"-5 degrees\"]"), std::string::npos) << parsed;
}

TEST_F(Generation, MusicFailuresAndMissingOutputs) {
  // The child fails with nothing but white space on standard error. The message is trimmed, so it
  // ends right after the colon and space.
  runtime(true, false, "{\"write_output\":false}", R"({"args":["music","generate"],"stderr":"  \n ","exit":1})");
  EXPECT_EQ(error_of(music(job(JobKind::music, "a song"))), "ostrel music generate failed: ");
  // Here the child exits with success and writes nothing, so the exit code alone must not count as
  // an output.
  runtime(true, false, "{\"write_output\":false}");
  // A file from an earlier attempt of the same id never passes for this one.
  node_test::write_text(work_ / "job-1.wav", "old");
  EXPECT_EQ(error_of(music(job(JobKind::music, "a song"))),
            "ostrel reported success but produced no file at \"" + w("job-1.wav") + "\"");
  node_test::write_text(work_ / "job-1.png", "old");
  EXPECT_EQ(error_of(image(job(JobKind::image, "a cat", 64, 64))),
            "ostrel reported success but produced no file at \"" + w("job-1.png") + "\"");
  // Paths in messages are quoted and escaped: the quote and the backslash get a backslash, the
  // line break becomes \n, and the control character is written as its hex code in braces. A
  // message therefore stays on one line.
  EXPECT_EQ(quoted_path("/a\"b\\c\nd\x1b"), "\"/a\\\"b\\\\c\\nd\\u{1b}\"");
}

// The output must be a regular file at the expected name. The link to an existing file and the
// dangling link give the same error, so the check looks at the link itself and does not follow it.
TEST_F(Generation, AnOutputThatIsALinkOrADirectoryFailsTheJob) {
  node_test::write_text(dir_ / "outside.png", "a file outside the work directory");
  struct Case {
    std::string generate;  // generate_echo options
    std::string found;
  };
  const std::vector<Case> cases{
      {"{\"output_link\":" + text_json((dir_ / "outside.png").string()) + "}", "a symbolic link"},
      {"{\"output_link\":\"/nonexistent\"}", "a symbolic link"},
      {"{\"output_directory\":true}", "a directory"},
  };
  for (const Case& c : cases) {
    runtime(true, false, c.generate);
    const auto text = [&](const char* name) {
      return "ostrel reported success but produced " + c.found + " instead of a file at \"" + w(name) + "\"";
    };
    EXPECT_EQ(error_of(image(job(JobKind::image, "a cat", 64, 64), "i")), text("i.png")) << c.generate;
    EXPECT_EQ(error_of(music(job(JobKind::music, "a song"), "m")), text("m.wav")) << c.generate;
    EXPECT_EQ(error_of(video(job(JobKind::video, "a dog", 64, 64), "v")), text("v.mp4")) << c.generate;
    // The next case uses the same three names, so they are cleared here. fs::remove takes away the
    // link and not its target, and it also removes an empty directory.
    for (const char* name : {"i.png", "m.wav", "v.mp4"}) fs::remove(work_ / name);
  }
}

// The limit bounds how much standard error is kept, not how much the child may write. A talkative
// run that succeeds delivers its song, and one that fails reports the start and the end of its
// text around a note of what was dropped.
TEST_F(Generation, AMusicRunThatWritesMoreThan16MiBOfStandardErrorIsNotStoppedForIt) {
  constexpr std::uint64_t kTalk = 20u << 20;
  // The rule carries its own generate_echo, because a run it matches does not reach the general
  // rule and would otherwise write no output.
  runtime(true, false, "{}",
          R"({"args":["music","generate"],"stderr_bytes":)" + std::to_string(kTalk) + R"(,"generate_echo":{}})");
  auto done = music(job(JobKind::music, "a long song"), "talkative");
  // Cuts the printed text short, as a failure here could carry megabytes of standard error.
  ASSERT_TRUE(done) << error_of(done).substr(0, 200);
  EXPECT_EQ(node_test::read_text(*done), "music generate output");

  runtime(true, false, "{\"write_output\":false}",
          R"({"args":["music","generate"],"stderr_bytes":)" + std::to_string(kTalk) + R"(,"stderr":"the end","exit":1})");
  const std::string error = error_of(music(job(JobKind::music, "a long song"), "failing"));
  // The child writes 20 MiB of filler plus the 7 bytes of "the end", 20971527 bytes in all. 16
  // MiB, 16777216 bytes, are kept, so the note must say 4194311 bytes.
  const std::string dropped = "\n[" + std::to_string(kTalk + 7 - (16u << 20)) + " bytes left out]\n";
  // The fake writes its text first, then the filler.
  EXPECT_TRUE(error.starts_with("ostrel music generate failed: the endeeee")) << error.substr(0, 100);
  EXPECT_TRUE(error.ends_with("eeee")) << error.substr(error.size() - 100);
  EXPECT_NE(error.find(dropped), std::string::npos);
  // The exact size proves that the full 16 MiB is kept and that the note comes on top of it rather
  // than out of it.
  EXPECT_EQ(error.size(), std::string("ostrel music generate failed: ").size() + (16u << 20) + dropped.size());
}

// Like the image test, this compares whole argument lists. It also covers the end image and the
// audio, and again finds the prompt after "--".
TEST_F(Generation, VideoArgumentsMinimalAndFull) {
  runtime(true, false, "{\"parsed_file\":" + text_json(w("../parsed")) + "}");
  auto minimal = video(job(JobKind::video, "a cat", 768, 512));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(*minimal, work_ / "job-1.mp4");
  JobRequest full = job(JobKind::video, "-5 degrees", 768, 512);
  full.steps = 20;
  // An empty variant is still a value and is passed on as an empty argument; the unset variant of
  // the first job adds no option.
  full.variant = "";
  full.duration_seconds = 5;
  full.fps = 24;
  full.num_frames = 121;
  full.seed = -3;
  full.input_image_data = "aGk=";
  // 0.7F has no exact binary form, yet the argument must read "0.7" and not a longer expansion of
  // the stored float.
  full.input_strength = 0.7F;
  full.end_image_url = server_.url("/end.png");
  full.end_image_strength = 0.5F;
  full.input_audio_url = server_.url("/a.flac");
  full.audio_start_seconds = 1.5;
  auto done = video(full, "clip/1");
  ASSERT_TRUE(done) << done.error().message();
  JobRequest audio_only = job(JobKind::video, "a dog", 64, 64);
  // A strength without its input image is dropped without an error, and so is the audio start of 0
  // below, so neither appears in the expected arguments.
  audio_only.input_strength = 0.5F;
  audio_only.input_audio_url = server_.url("/a.flac");
  audio_only.audio_start_seconds = 0;
  ASSERT_TRUE(video(audio_only, "clip-2"));
  const std::vector<Args> expected = {
      {"video", "generate", "--model", "video-ltx23-av-mlx", "--output", w("job-1.mp4"), "--width", "768", "--height",
       "512", "--quiet", "--", "a cat"},
      {"video", "generate", "--model", "video-ltx23-av-mlx", "--output", w("clip_1.mp4"), "--width", "768",
       "--height", "512", "--quiet", "--steps", "20", "--variant", "", "--duration", "5", "--fps", "24",
       "--num-frames", "121", "--seed", "-3", "--image", w("clip_1-video-input.jpg"), "--image-strength", "0.7",
       "--end-image", w("clip_1-video-end.png"), "--end-image-strength", "0.5", "--audio", w("clip_1-video-audio.flac"),
       "--audio-start-time", "1.5", "--", "-5 degrees"},
      {"video", "generate", "--model", "video-ltx23-av-mlx", "--output", w("clip-2.mp4"), "--width", "64",
       "--height", "64", "--quiet", "--audio", w("clip-2-video-audio.flac"), "--", "a dog"},
  };
  EXPECT_EQ(generations(), expected);
  EXPECT_EQ(node_test::read_text(work_ / "clip_1-video-end.png"), "end image");
  const std::string parsed = node_test::read_text(dir_ / "parsed");
  EXPECT_NE(parsed.find("\"texts\":[\"-5 degrees\"]"), std::string::npos) << parsed;
}

// The request is checked before anything is started or fetched. Several cases break two rules at
// once, and the expected error tells which check runs first.
TEST_F(Generation, VideoChecksComeFirstInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(JobRequest&)> change;
    std::string error;
  };
  const std::string controls = "UNSUPPORTED_VIDEO_CONTROLS: upgrade Node for this request";
  const std::string policy = "UNSUPPORTED_MEMORY_POLICY: this runtime does not provide memory admission";
  const std::string retries = "UNSUPPORTED_OOM_RETRIES: this Node supports zero retries only";
  const std::string steps = "INVALID_VIDEO_STEPS: steps must be between 1 and 1000";
  const std::string end_url = "end_image_url requires input_image_url or input_image_data";
  const std::string end_needs = "end_image_strength requires end_image_url";
  const std::string end_range = "end_image_strength must be between 0 and 1";
  // The first four cases chain the order: controls before memory policy, policy before retries,
  // retries before steps, steps before the end image. Steps left at 0 fail just when controls
  // version 1 is set; without it they pass, as the retries case in the list of good requests
  // shows.
  const std::vector<Case> cases = {
      {"controls 2 beats the rest", [](JobRequest& r) { r.video_controls_version = 2; r.memory_policy = "x"; r.steps = 5000; }, controls},
      {"an empty memory policy", [](JobRequest& r) { r.memory_policy = ""; r.max_oom_retries = 3; }, policy},
      {"retries", [](JobRequest& r) { r.max_oom_retries = 1; r.steps = 5000; }, retries},
      {"steps 1001", [](JobRequest& r) { r.steps = 1001; r.end_image_url = "x"; }, steps},
      {"steps 0 with controls 1", [](JobRequest& r) { r.video_controls_version = 1; }, steps},
      {"steps 1001 with controls 1", [](JobRequest& r) { r.video_controls_version = 1; r.steps = 1001; }, steps},
      {"an end image with a blank start url", [](JobRequest& r) { r.end_image_url = "x"; r.input_image_url = " "; }, end_url},
      {"an end strength without an end image", [](JobRequest& r) { r.end_image_strength = 0.5F; }, end_needs},
      {"an end strength of 1.5", [](JobRequest& r) { r.input_image_data = "aGk="; r.end_image_url = "x"; r.end_image_strength = 1.5F; }, end_range},
  };
  runtime();
  for (const auto& c : cases) {
    JobRequest r = job(JobKind::video, "a cat", 64, 64);
    c.change(r);
    // The same text must come from the check alone and from the whole job, so the job neither
    // rewords the error nor fails earlier for another reason.
    EXPECT_EQ(validate_video_request(r).error().message(), c.error) << c.name;
    EXPECT_EQ(error_of(video(r)), c.error) << c.name;
  }
  // An empty log means that not even a help or session probe ran, and the empty work directory
  // means that no input was saved.
  EXPECT_TRUE(fake_->runs().empty());
  EXPECT_TRUE(fs::is_empty(work_));
  // These sit on the edges of the allowed ranges: 1000 steps, zero retries, and end strengths of
  // exactly 0 and 1.
  for (const auto& ok : std::vector<std::function<void(JobRequest&)>>{
           [](JobRequest& r) { r.steps = 1000; },
           [](JobRequest& r) { r.video_controls_version = 1; r.steps = 1000; },
           [](JobRequest& r) { r.max_oom_retries = 0; },
           [](JobRequest& r) { r.input_image_data = "aGk="; r.end_image_url = "x"; r.end_image_strength = 0.0F; },
           [](JobRequest& r) { r.input_image_data = "aGk="; r.end_image_url = "x"; r.end_image_strength = 1.0F; }}) {
    JobRequest r = job(JobKind::video, "a cat", 64, 64);
    ok(r);
    // Calls the check alone, because the end image "x" is no real URL and a full job would fail
    // when fetching it.
    EXPECT_TRUE(validate_video_request(r));
  }
}

// A job that the resident session accepts when the runtime offers one. The tests below start from
// it and change single fields, so its model, variant and frame count must keep fitting the
// session.
JobRequest resident_job() {
  JobRequest r = job(JobKind::video, "a cat", 768, 512);
  r.model = "video-ltx25-distilled-bf16";
  r.variant = "unified-av";
  r.num_frames = 121;
  return r;
}

TEST_F(Generation, TheResidentRoadOnlyWithoutControlsPreflightOrRetries) {
  runtime(true, true);
  auto served = video(resident_job(), "clip-1");
  ASSERT_TRUE(served) << served.error().message();
  // Looks at the first eight characters alone. "video 1 " comes from the session, while a one-shot
  // run writes "video generate output".
  EXPECT_EQ(node_test::read_text(*served).substr(0, 8), "video 1 ");
  EXPECT_TRUE(generations().empty());
  // Each of the three fields keeps the job on the one-shot road, with the session closed first.
  JobRequest controls = resident_job();
  controls.video_controls_version = 1;
  // Controls version 1 requires steps from 1 to 1000, so without this line the job would be
  // refused before it reached either road.
  controls.steps = 8;
  JobRequest preflight = resident_job();
  // Being set is what counts: even false keeps the job off the session. The same holds for the
  // zero retries below, and a retry count of 1 would be refused outright.
  preflight.preflight_required = false;
  JobRequest retries = resident_job();
  retries.max_oom_retries = 0;
  for (auto* r : {&controls, &preflight, &retries}) {
    auto out = video(*r, "clip-2");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(node_test::read_text(*out), "video generate output");
  }
  // Three jobs and three runs, so preflight_required set to false adds no preflight run of its
  // own.
  EXPECT_EQ(generations().size(), 3u);
  // A runtime without the session runs the fitting job one-shot.
  runtime(true, false);
  auto fallback = video(resident_job(), "clip-3");
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(node_test::read_text(*fallback), "video generate output");
  EXPECT_EQ(generations().size(), 1u);
  // A failing session is the job's error, without a one-shot run.
  runtime(true, true);
  JobRequest failing = resident_job();
  // The fake session answers a prompt that starts with "error: " with a failure that carries the
  // rest of the text.
  failing.prompt = "error: no memory";
  EXPECT_EQ(error_of(video(failing, "clip-4")), "LTX session generation failed: no memory");
  EXPECT_TRUE(generations().empty());
}

// A required preflight is a separate child run ahead of the generation. The counts tell how far a
// job came: one run when the preflight hangs or blocks, two when it passes.
TEST_F(Generation, PreflightGatesTheOneShotRun) {
  runtime(true, false, R"({"preflight_hang":true})");
  JobRequest r = job(JobKind::video, "a cat", 64, 64);
  r.preflight_required = true;
  VideoTimings quick;
  quick.preflight_limit = 2s;  // long enough for the hung child to start and record its run under the sanitizers
  EXPECT_EQ(error_of(video(r, "job-1", quick)), "VIDEO_PREFLIGHT_TIMEOUT: generation was not started");
  auto runs = generations();
  ASSERT_EQ(runs.size(), 1u);
  // generations() returns runs of at least four arguments, so end() - 4 stays in range. The
  // preflight options stand before the "--", where they are still read as options.
  EXPECT_EQ(Args(runs[0].end() - 4, runs[0].end()), (Args{"--preflight", "--json", "--", "a cat"}));

  // The report is JSON text inside a JSON string, hence the escaped quotes. The one run counted
  // below is the preflight, in the log of this new fake.
  runtime(true, false, R"({"preflight_report":"{\"status\":\"blocked\"}"})");
  EXPECT_EQ(error_of(video(r)), "VIDEO_PREFLIGHT_BLOCKED: resolve preflight warnings or blockers before generation");
  EXPECT_EQ(generations().size(), 1u);
  runtime(true, false);
  ASSERT_TRUE(video(r));
  EXPECT_EQ(generations().size(), 2u);
}

TEST_F(Generation, ImageProgressReachesTheChannelAndVideoProgressDoesNot) {
  // The raw string needs the delimiter x because its content has a parenthesis followed by a
  // quote, as in (1/4)", which would end a plain raw string early.
  runtime(true, false, "{}", R"x({"args":["*","generate"],"stderr_lines":["Generating (1/4)","Generating (2/4)"],"generate_echo":{}})x");
  auto [tx, rx] = async::make_unbounded_queue<JobProgressUpdate>();
  // Passes a copy of the sender, because the video and music jobs below use it again.
  ASSERT_TRUE(image(job(JobKind::image, "a cat", 64, 64), "job-1", tx));
  std::vector<JobProgressUpdate> seen;
  while (auto u = rx.try_receive()) seen.push_back(*u);
  EXPECT_EQ(seen, (std::vector<JobProgressUpdate>{{1, 4}, {2, 4}}));
  auto out = node_test::run_result(generate_job_output(node_lib::runtime::Runtime::pinned(exe()), work_, "job-2",
                                                       job(JobKind::video, "a cat", 64, 64), tx));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->file.path(), work_ / "job-2.mp4");
  EXPECT_EQ(out->content_type, "video/mp4");
  EXPECT_EQ(out->kind, "video");
  // The loop above emptied the queue, so an update found here could come just from the video job,
  // whose child printed the same progress lines.
  EXPECT_FALSE(rx.try_receive());
  auto song = node_test::run_result(generate_job_output(node_lib::runtime::Runtime::pinned(exe()), work_, "job-3",
                                                        job(JobKind::music, "a song"), tx));
  ASSERT_TRUE(song) << song.error().message();
  EXPECT_EQ(song->content_type, "audio/wav");
  EXPECT_EQ(song->kind, "music");
}

// Dropping the awaiting coroutine treats the two kinds differently: the image child is killed, the
// music child is left to run to its own end.
TEST_F(Generation, ADroppedMusicRunGoesOnWhileADroppedImageRunIsKilled) {
  const std::string music_pid = w("../music.pid");
  const std::string image_pid = w("../image.pid");
  // The text holds two rules: the middle piece closes the music object and opens the image one.
  // "--prompt" in the image rule limits it to real generations, so the help probe neither hangs
  // nor writes the pid file.
  runtime(true, false, "{}",
          R"({"args":["music","generate"],"pid_file":)" + text_json(music_pid) +
              R"(,"sleep_ms":4000},{"args":["image","generate","--prompt"],"pid_file":)" + text_json(image_pid) +
              R"(,"hang":true})");
  auto body = [&]() -> Awaitable<void> {
    auto song = generate_music_with_binary(exe(), job(JobKind::music, "a song"), work_, "job-1");
    // Each run is dropped once its child has started (a fixed cut can come first on a loaded machine).
    auto cut = node_test::after_file_exists(music_pid, 100ms);
    // value_unless gives no value when the cut finishes first, and the run is then dropped. The
    // cut comes 100 ms after the pid file appears, well inside the child's sleep of 4 seconds.
    auto got = co_await async::value_unless(std::move(song), std::move(cut));
    EXPECT_FALSE(got.has_value());
    // Checked at once: the child sleeps far longer than the cut.
    const int running = node_test::wait_for_pid_file(music_pid, 5s);
    EXPECT_GT(running, 0);
    // A wait of 0 ms asks whether the child has ended by now; it must still be running right after
    // the drop.
    EXPECT_FALSE(node_test::process_ends_within(running, 0ms));
    auto picture = generate_image_with_binary(exe(), job(JobKind::image, "a cat", 64, 64), work_, "job-2",
                                              std::nullopt);
    auto cut_again = node_test::after_file_exists(image_pid, 100ms);
    auto drawn = co_await async::value_unless(std::move(picture), std::move(cut_again));
    EXPECT_FALSE(drawn.has_value());
  };
  // The ASSERT macros leave with a plain return, which a coroutine does not allow, so the body
  // uses EXPECT and the fatal checks stay out here.
  ASSERT_TRUE(node_test::run_async(body()));
  const int music = node_test::wait_for_pid_file(music_pid, 5s);
  const int picture = node_test::wait_for_pid_file(image_pid, 5s);
  ASSERT_GT(music, 0);
  ASSERT_GT(picture, 0);
  // The image child hangs and does not end by itself, so its end within the limit shows the kill.
  // The music child needs about 4 seconds to finish, hence the longer limit for it.
  EXPECT_TRUE(node_test::process_ends_within(picture, 5s));
  EXPECT_TRUE(node_test::process_ends_within(music, 10s));
}

// The dropped run has nobody left to take its song, so the file it writes after the drop must be
// cleaned up once the child is over.
TEST_F(Generation, ADroppedMusicRunsLateOutputIsRemovedOnceItsChildHasEnded) {
  const std::string music_pid = w("../music.pid");
  const std::string done = w("../music.done");
  // The child writes its pid file, sleeps for a second and then writes the song. The cut falls
  // about 100 ms into that sleep, so the output appears after the drop.
  runtime(true, false, "{}",
          R"({"args":["music","generate"],"pid_file":)" + text_json(music_pid) +
              R"(,"sleep_ms":1000,"arg_files":[{"after":"--output","content":"late song"}],"done_file":)" +
              text_json(done) + "}");
  const fs::path output = work_ / "job-1.wav";
  auto body = [&]() -> Awaitable<void> {
    auto song = generate_music_with_binary(exe(), job(JobKind::music, "a song"), work_, "job-1");
    auto cut = node_test::after_file_exists(music_pid, 100ms);
    auto got = co_await async::value_unless(std::move(song), std::move(cut));
    EXPECT_FALSE(got.has_value()) << "dropped while its child runs";
    // The child writes its output, then the done file, then ends.
    const bool ended = co_await node_test::file_appears(done, 10s);
    EXPECT_TRUE(ended) << "the dropped run went on to its end";
    // Removal follows the child's end, which comes after the done file, so the test polls for up
    // to 5 seconds instead of checking once.
    auto removed = node_test::holds_within([&output] { return !fs::exists(output); }, 5s);
    const bool gone = co_await std::move(removed);
    EXPECT_TRUE(gone) << "the late output stayed in the work directory";
  };
  ASSERT_TRUE(node_test::run_async(body()));
}

// The same job again (a relay drop, then the job re-sent) while the dropped run still drains: both
// runs write "<id>.wav", so the new one starts only once the old one has ended and removed what it
// wrote; the new run's output is then its own, neither removed by the old run's end nor the old audio.
TEST_F(Generation, AMusicJobResentWhileItsDroppedRunDrainsWaitsForThatRunsEnd) {
  const std::string old_pid = w("../old.pid");
  const std::string old_done = w("../old.done");
  // The five stars stand for --model and its value, --output and its value, and --quiet. The
  // prompt follows the "--", so each rule matches one song. A new option in the music arguments
  // would shift these places and break the match.
  const std::string options = R"("music","generate","*","*","*","*","*","--")";
  runtime(true, false, "{}",
          R"({"args":[)" + options + R"(,"old song"],"pid_file":)" + text_json(old_pid) +
              R"(,"sleep_ms":1000,"arg_files":[{"after":"--output","content":"old audio"}],"done_file":)" +
              text_json(old_done) + "},{\"args\":[" + options +
              R"(,"new song"],"arg_files":[{"after":"--output","content":"new audio"}]})");
  const fs::path output = work_ / "job-1.wav";
  auto body = [&]() -> Awaitable<void> {
    auto first = generate_music_with_binary(exe(), job(JobKind::music, "old song"), work_, "job-1");
    auto cut = node_test::after_file_exists(old_pid, 100ms);
    auto dropped = co_await async::value_unless(std::move(first), std::move(cut));
    EXPECT_FALSE(dropped.has_value()) << "dropped while its child runs";
    auto again = generate_music_with_binary(exe(), job(JobKind::music, "new song"), work_, "job-1");
    Result<platform::ReadOnlyFile> song = co_await std::move(again);
    // The old child sleeps for a second and the new one does not, so without the wait the new run
    // would finish before this file exists.
    EXPECT_TRUE(fs::exists(old_done)) << "the new run did not wait for the old one";
    // ADD_FAILURE with co_return takes the place of a fatal assertion inside the coroutine, and
    // keeps the reads below from touching a missing file.
    if (!song) {
      ADD_FAILURE() << song.error().message();
      co_return;
    }
    const Result<std::string> heard = song->read_up_to();
    EXPECT_EQ(heard ? *heard : heard.error().message(), "new audio");
    // The read above went through the opened file, which alone would not show whether the name is
    // still in the directory, so the path is checked separately.
    EXPECT_TRUE(fs::exists(output)) << "the old run's end removed the new run's output";
    if (fs::exists(output)) EXPECT_EQ(node_test::read_text(output), "new audio");
  };
  ASSERT_TRUE(node_test::run_async(body()));
  EXPECT_EQ(generations().size(), 2u);
}

// A job's output name stays its own until the job's files are gone, though its run has ended: the
// same job sent anew while the first attempt's removal still waits (in a busy pool) runs only once
// that removal is done, so the removal cannot take the new run's output.
TEST_F(Generation, AMusicOutputsNameIsHeldUntilTheJobsFilesAreRemoved) {
  const std::string written = w("../second.written");
  // The five stars cover the model, the output and --quiet, as in the test above, and the seed
  // comes next. The two jobs differ in nothing but the seed, which is how the rules tell them
  // apart.
  const std::string options = R"("music","generate","*","*","*","*","*","--seed")";
  runtime(true, false, "{}",
          R"({"args":[)" + options + R"(,"1"],"arg_files":[{"after":"--output","content":"first audio"}]},)" +
              R"({"args":[)" + options + R"(,"2"],"arg_files":[{"after":"--output","content":"second audio"}],)" +
              R"("done_file":)" + text_json(written) + R"(,"linger_ms":1500})");
  JobRequest first = job(JobKind::music, "a song");
  first.seed = 1;
  JobRequest second = first;
  second.seed = 2;
  const fs::path output = work_ / "job-1.wav";
  // Lets the test fill the blocking pool at a chosen moment, so that the file removal has to
  // queue.
  node_test::BlockingPoolHold pool;
  auto body = [&]() -> Awaitable<void> {
    // Held by a unique_ptr so that the test decides when it is destroyed, since its destruction
    // starts the removal. Its names() go to the first run, which ties the hold on the output name
    // to this object instead of to the run alone.
    auto files = std::make_unique<JobFilesRemoval>(work_, "job-1", first);
    auto generating = generate_job_output(node_lib::runtime::Runtime::pinned(exe()), work_, "job-1", first, std::nullopt,
                                          files->names());
    Result<GeneratedOutput> delivered = co_await std::move(generating);
    EXPECT_TRUE(delivered) << delivered.error().message();
    // The same job again, while the first attempt's output is still there.
    const async::Executor ex = co_await asio::this_coro::executor;
    auto again = generate_job_output(node_lib::runtime::Runtime::pinned(exe()), work_, "job-1", second, std::nullopt);
    // The second job runs as a task of its own. Awaiting it here would never finish: it waits for
    // the name that files still holds, and files is reset further down in this same body.
    async::TaskHandle<Result<GeneratedOutput>> resent = async::spawn_task(ex, std::move(again));
    // Time for the new run to write, were it let through.
    (void)co_await node_test::file_appears(written, 1s);
    // The first attempt is done with; its files' removal waits for the pool.
    pool.occupy();
    // The removal now queues behind the occupied pool. If the name came free at this point and not
    // after the removal, the second run could write job-1.wav and then lose it once the pool is
    // released.
    files.reset();
    pool.release();
    auto joining = resent.join();
    Result<Result<GeneratedOutput>> song = co_await std::move(joining);
    // There are two layers: the outer result belongs to joining the task and the inner one to the
    // job, so both are checked before the file is read.
    if (!song || !*song) {
      ADD_FAILURE() << (song ? song->error().message() : song.error().message());
      co_return;
    }
    const Result<std::string> heard = (*song)->file.read_up_to();
    EXPECT_EQ(heard ? *heard : heard.error().message(), "second audio");
    EXPECT_TRUE(fs::exists(output)) << "the first attempt's removal took the new run's output";
  };
  ASSERT_TRUE(node_test::run_async(body(), 30s));
  // Both attempts reached the child, so the second song comes from a run of its own and not from
  // the first attempt's file.
  EXPECT_EQ(generations().size(), 2u);
}

}  // namespace
}  // namespace node_lib::ostrel
