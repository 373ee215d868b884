// Transcription, text-recognition and synthesis requests handled with a session context of the
// test's own: what each sends and emits, in which order against the writer queue and the gate, and
// what becomes of the synthesised audio.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/asr_request.hpp"
#include "agent/output_upload.hpp"
#include "agent/device_request.hpp"
#include "agent/ocr_request.hpp"
#include "agent/talk_request.hpp"
#include "core/event_sink.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/recording_events.hpp"
#include "runtime/talk.hpp"
#include "support/base64.hpp"
#include "support/task.hpp"
#include "testing/async_test.hpp"
#include "testing/fake_runtime_test.hpp"
#include "testing/file_wait.hpp"

namespace node_lib::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using node_test::run_async;

// The length is given because the text holds NUL bytes: built from the pointer alone, the view
// would stop after the 4 letters of "fLaC". 4 letters, 3 NULs, 1 byte and the 12 characters of "
// audio bytes" make 20.
constexpr std::string_view kFlac{"fLaC\0\0\0\x22 audio bytes", 20};
constexpr std::string_view kPng{"\x89PNG\r\n\x1A\n image", 14};

// Each event with what the writer queue held and whether the gate was busy as it was emitted.
struct Seen {
  std::string name;
  json payload;
  std::size_t queued = 0;
  bool gate_busy = false;
};

class SnapshotEvents final : public event_sink::NodeEvents {
 public:
  SnapshotEvents(const OutboxReceiver* queue, work_gate::DeviceWorkGate gate) : queue_(queue), gate_(std::move(gate)) {}
  void emit_event(std::string_view name, const json& payload) override {
    std::lock_guard lock(m_);
    // Queue length and gate are read inside the emit call, so they show the state at that moment,
    // not what it has become once the test looks.
    seen_.push_back(Seen{std::string(name), payload, queue_->size(), gate_.current().busy});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  // Not owned. The fixture keeps the queue in a unique_ptr, so the address stays the same until
  // the test drops the queue; from then on this sink must not receive an event.
  const OutboxReceiver* queue_;
  work_gate::DeviceWorkGate gate_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

// One request of each kind, as a closure that runs it on a context.
struct Kind {
  std::string name;
  std::function<async::Awaitable<Status>(SessionContext)> run;
  // A copy of the fixture's registry for this kind that shares its entries, so an id inserted here
  // is also taken for a request run on context().
  CancelRegistry registry;
  std::string reply_type;
  std::string duplicate_error;
  json start;
};

class DeviceRequests : public node_test::FakeRuntimeTest {
 protected:
  DeviceRequests() {
    auto [outbox, queue] = make_outbox();
    outbox_ = std::move(outbox);
    queue_ = std::make_unique<OutboxReceiver>(std::move(queue));
    events_ = std::make_shared<SnapshotEvents>(queue_.get(), gate_);
    server_.on("/a.flac", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, std::string(kFlac), "audio/flac");
    });
    server_.on("/i.png", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, std::string(kPng), "image/png");
    });
    // Both URLs are present, so a delivered audio URL also shows that audio_url wins over
    // image_url.
    server_.on("/up", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, R"({"audio_url":"https://cdn/a.wav","image_url":"x"})",
                                          "application/json");
    });
    server_.on("/up-500", [](const node_test::RecordedRequest&) { return node_test::ServerReply::text(500, "no"); });
    // A null where a string is expected makes the answer unreadable even though the status is 200.
    server_.on("/up-null", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, R"({"image_url":null})", "application/json");
    });
    server_.on("/up-silent", [](const node_test::RecordedRequest&) { return node_test::ServerReply::silence(); });
    // Every kind runs on the same fake: a transcription, a recognition and a synthesis.
    fake(R"([{"args":["status","--json"],"stdout":"{\"installedModels\":[{\"id\":\"vision-ocr-lighton\"}]}"},)"
         R"({"args":["speech","transcribe"],"media":{}},{"args":["vision","ocr"],"media":{"ocr_text":" seen "}},)"
         R"({"args":["speech","synthesize"],"media":{"sample_rate":24000,"duration_ms":1500}}])");
  }

  // Each call builds a new context around the same outbox, gate and registries, so what one
  // request leaves behind is seen by the next and by the test. It takes events_ as it stands, so a
  // replaced sink counts from the next call on.
  SessionContext context() const {
    SessionContext c;
    c.app.events = events_;
    c.outbox = outbox_;
    c.gate = gate_;
    c.runtime = runtime();
    c.registries = registries_;
    return c;
  }

  protocol::ServerMessage::AsrRequest asr(std::string id) const {
    protocol::ServerMessage::AsrRequest r{std::move(id), "client-1", "owner-1", {}};
    r.request.audio_url = server_.url("/a.flac");
    return r;
  }
  protocol::OcrServerMessage::OcrRequest ocr(std::string id) const {
    return {std::move(id), "client-1", "owner-1", protocol::OcrRequest{server_.url("/i.png"), 0, 0.0F}};
  }
  // The ids for client and owner are empty, and the spaces around the text are there to show that
  // it is passed on untrimmed. The upload URL is set even for direct delivery, so a wrongly chosen
  // upload would reach the server and be counted.
  protocol::TalkServerMessage::TalkRequest talk(std::string id, bool direct, std::string upload = "/up") const {
    protocol::TalkServerMessage::TalkRequest r{std::move(id), "", "", server_.url(upload), direct, {}};
    r.request.text = "  Hello there ";
    return r;
  }

  // The frames queued so far, as JSON.
  std::vector<json> replies() {
    // Reading takes the frames out, so a second call returns just what came since; the tests rely
    // on this to start the next round with an empty queue.
    std::vector<json> out;
    while (auto text = queue_->try_receive()) out.push_back(json::parse(*text));
    return out;
  }
  fs::path talk_area() const { return work_root() / "talk"; }
  std::vector<Kind> kinds() const;

  work_gate::DeviceWorkGate gate_;
  Outbox outbox_;
  std::unique_ptr<OutboxReceiver> queue_;
  std::shared_ptr<SnapshotEvents> events_;
  CancelRegistries registries_;
  node_test::LoopbackHttpServer server_;
};

// Each closure holds its own copy of the request, and the loops over kinds() keep the vector alive
// until the last run has ended. The talk request is direct, so no upload takes part. The expected
// start events carry a fixed prompt for audio and image, but the spoken text itself for talk.
std::vector<Kind> DeviceRequests::kinds() const {
  return {
      {"asr", [r = asr("a/1")](SessionContext c) { return execute_asr_request(share(std::move(c)), r); }, registries_.asr,
       "asr_response", "ASR a/1 is already running",
       json{{"job_id", "a/1"}, {"kind", "asr"}, {"state", "started"}, {"client_id", "client-1"},
            {"prompt", "remote audio"}, {"model", "ostrel speech transcribe"}}},
      {"ocr", [r = ocr("o/1")](SessionContext c) { return execute_ocr_request(share(std::move(c)), r); }, registries_.ocr,
       "ocr_response", "OCR o/1 is already running",
       json{{"job_id", "o/1"}, {"kind", "ocr"}, {"state", "started"}, {"client_id", "client-1"},
            {"prompt", "remote image"}, {"model", "ostrel vision ocr"}}},
      {"talk", [r = talk("t/1", true)](SessionContext c) { return execute_talk_request(share(std::move(c)), r); },
       registries_.talks, "talk_response", "talk t/1 is already running",
       json{{"job_id", "t/1"}, {"kind", "talk"}, {"state", "started"}, {"client_id", ""},
            {"prompt", "  Hello there "}, {"model", "speech-tts-qwen3-nano"}}},
  };
}

TEST_F(DeviceRequests, TheReplyIsQueuedBeforeTheEndEventAndTheGateIsReleasedLast) {
  for (const Kind& k : kinds()) {
    auto running = k.run(context());
    const std::optional<Status> done = run_async(std::move(running), 30s);
    ASSERT_TRUE(done.has_value()) << k.name;
    // gtest evaluates the streamed text just on failure, so error() is not called on a good
    // Status.
    EXPECT_TRUE(*done) << k.name << ": " << done->error().message();
    const std::vector<Seen> seen = events_->seen();
    ASSERT_EQ(seen.size(), 2u) << k.name;
    EXPECT_EQ(seen[0].name, "node:job");
    EXPECT_EQ(seen[0].payload, k.start) << k.name;
    // Holds for the later kinds too, because the round before ended by draining the queue.
    EXPECT_EQ(seen[0].queued, 0u) << k.name;
    EXPECT_TRUE(seen[0].gate_busy) << k.name;
    // Whole objects are compared: an end event with a further key would fail.
    EXPECT_EQ(seen[1].payload, (json{{"job_id", k.start["job_id"]}, {"kind", k.name}, {"state", "done"}})) << k.name;
    EXPECT_EQ(seen[1].queued, 1u) << k.name << ": the reply is queued first";
    EXPECT_TRUE(seen[1].gate_busy) << k.name << ": the gate is still held";
    EXPECT_FALSE(gate_.current().busy) << k.name;
    EXPECT_EQ(registries_.size(), 0u) << k.name;
    const std::vector<json> sent = replies();
    ASSERT_EQ(sent.size(), 1u) << k.name;
    EXPECT_EQ(sent[0]["type"], k.reply_type) << sent[0].dump();
    // The id key is built from the kind, so "asr" is looked up as "asr_id" and must return "a/1".
    EXPECT_EQ(sent[0][k.name + "_id"], k.start["job_id"]) << sent[0].dump();
    // A finished request's id is free again.
    auto again = k.run(context());
    const std::optional<Status> second = run_async(std::move(again), 30s);
    ASSERT_TRUE(second.has_value() && *second) << k.name;
    EXPECT_EQ(replies().size(), 1u) << k.name;
    // The second run has added its two events to the old sink; without a new one the next kind
    // would find four before its own.
    events_ = std::make_shared<SnapshotEvents>(queue_.get(), gate_);
  }
  EXPECT_TRUE(entries(talk_area()).empty()) << "no WAV stays behind";
}

TEST_F(DeviceRequests, ADuplicateIdIsRefusedWithoutEventOrReplyAndTheFirstKeepsItsEntry) {
  for (const Kind& k : kinds()) {
    // k is const, so the entry is made and removed through a copy; both copies share the entries.
    CancelRegistry registry = k.registry;
    async::CancelFlag running;
    // Subscribed before the flag is moved into the registry, as the test needs its own view of
    // whether the running request gets cancelled.
    async::CancelReceiver running_rx = running.subscribe();
    auto inserting = registry.insert(k.start["job_id"].get<std::string>(), std::move(running));
    ASSERT_EQ(run_async(std::move(inserting)), std::optional<bool>(true));
    auto duplicate = k.run(context());
    const std::optional<Status> refused = run_async(std::move(duplicate), 10s);
    ASSERT_TRUE(refused.has_value()) << k.name;
    ASSERT_FALSE(*refused) << k.name;
    EXPECT_EQ(refused->error().message(), k.duplicate_error);
    EXPECT_TRUE(events_->seen().empty()) << k.name;
    EXPECT_TRUE(replies().empty()) << k.name;
    EXPECT_EQ(registry.size(), 1u) << k.name << ": the first request's entry stays";
    EXPECT_FALSE(running_rx.get()) << k.name << ": and is not disturbed";
    EXPECT_FALSE(gate_.current().busy);
    registry.remove_now(k.start["job_id"].get<std::string>());
  }
}

TEST_F(DeviceRequests, AReplyThatCannotBeQueuedEndsAsCancelledAndReleasesEverything) {
  queue_.reset();  // the session's writer is gone
  for (const Kind& k : kinds()) {
    SessionContext c = context();
    // The fixture's sink still points at the destroyed queue, so this context gets one that was
    // given no queue.
    c.app.events = std::make_shared<node_test::RecordingEvents>();
    // Valid after the run as well, because c keeps a share of the sink while k.run gets a copy of
    // c.
    auto* recorded = static_cast<node_test::RecordingEvents*>(c.app.events.get());
    auto running = k.run(c);
    const std::optional<Status> done = run_async(std::move(running), 30s);
    ASSERT_TRUE(done.has_value()) << k.name;
    ASSERT_FALSE(*done) << k.name;
    EXPECT_EQ(done->error().message(), "relay writer queue is closed");
    ASSERT_EQ(recorded->events().size(), 2u) << k.name << ": the start event and one end event";
    EXPECT_EQ(recorded->events()[0].payload, k.start);
    // These kinds end as "cancelled" here, where a chat or an embedding with a closed queue ends
    // as "failed".
    EXPECT_EQ(recorded->events()[1].payload.value("state", ""), "cancelled") << k.name << ": the family's own word";
    EXPECT_EQ(recorded->events()[1].payload.value("job_id", ""), k.start.value("job_id", "")) << k.name;
    EXPECT_FALSE(gate_.current().busy) << k.name;
    EXPECT_EQ(registries_.size(), 0u) << k.name;
  }
  EXPECT_TRUE(entries(talk_area()).empty());
}

TEST_F(DeviceRequests, SynthesisDeliversTheAudioInlineOrUploadedAndRemovesTheWav) {
  struct Case {
    std::string name;
    bool direct;
    std::string upload;
    std::optional<std::string> audio_url;  // for a talk_response
    std::optional<std::string> error;      // for a talk_error
  };
  // The client's own text for a stalled transfer names only scheme, host and port.
  const std::string kTimedOut = "timed out";
  const std::vector<Case> cases = {
      {"inline", true, "/up", std::nullopt, std::nullopt},
      {"uploaded", false, "/up", "https://cdn/a.wav", std::nullopt},
      {"upload refused", false, "/up-500", std::nullopt, "upload failed: 500 Internal Server Error"},
      {"unreadable answer", false, "/up-null", std::nullopt, "error decoding response body"},
      {"stalled relay", false, "/up-silent", std::nullopt, kTimedOut},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_.requests().size();
    async::CancelFlag flag;
    UploadLimits limits;
    // Short only where the stall is the case: a loaded machine may pause a moving upload that long.
    limits.stall = c.error == kTimedOut ? 300ms : 10s;
    // Calls the builder directly: no gate, queue or events take part, and the flag is not set, so
    // a talk_error here comes from the upload.
    auto building = build_talk_result(runtime(), talk("t/2", c.direct, c.upload), flag.subscribe(), limits);
    const std::optional<protocol::AgentMessage> reply = run_async(std::move(building), 30s);
    ASSERT_TRUE(reply.has_value()) << c.name;
    const json sent = json::parse(protocol::encode_agent_message(*reply));
    EXPECT_TRUE(entries(talk_area()).empty()) << c.name << ": the WAV is removed";
    const std::vector<node_test::RecordedRequest> requests = server_.requests();
    if (c.error == kTimedOut) {
      EXPECT_EQ(sent["type"], "talk_error");
      // The port differs from run to run, so the message is matched at its beginning and its end;
      // kTimedOut just marks the case.
      const std::string error = sent["error"].get<std::string>();
      EXPECT_TRUE(error.starts_with("request to http://127.0.0.1:") && error.ends_with(" timed out")) << error;
    } else if (c.error) {
      EXPECT_EQ(sent, (json{{"type", "talk_error"}, {"talk_id", "t/2"}, {"owner_user_id", ""}, {"error", *c.error}}))
          << c.name;
    } else {
      EXPECT_EQ(sent["type"], "talk_response") << c.name;
      EXPECT_EQ(sent["talk_id"], "t/2");
      EXPECT_EQ(sent["owner_user_id"], "");
      EXPECT_EQ(sent["sample_rate"], 24000);
      // The 1500 ms in the fake's rule become 1.5 seconds.
      EXPECT_EQ(sent["duration_seconds"], 1.5);
      EXPECT_EQ(sent["output_format"], "wav");
      // One of the two forms is present and the other absent: direct gives audio_data, an upload
      // gives audio_url.
      EXPECT_EQ(sent.contains("audio_data"), c.direct) << c.name;
      EXPECT_EQ(sent.contains("audio_url"), !c.direct) << c.name;
      if (c.audio_url) {
        EXPECT_EQ(sent["audio_url"], *c.audio_url);
      }
      if (c.direct) {
        const Result<std::string> wav = base64::decode(sent["audio_data"].get<std::string>());
        ASSERT_TRUE(wav) << wav.error().message();
        // The fake writes the text into the WAV right after "INFO", so the two spaces found here
        // are the request's own leading ones; trimmed text would not match.
        EXPECT_NE(wav->find("INFO  Hello there "), std::string::npos) << "the text is spoken as sent";
        const Result<ostrel::WavMetadata> header = ostrel::wav_metadata(*wav);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->sample_rate, 24000u);
      }
    }
    if (c.direct) {
      EXPECT_EQ(requests.size(), before) << "nothing is uploaded";
      continue;
    }
    // One request per upload even when it is refused, unreadable or unanswered: none of these is
    // tried again.
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const node_test::RecordedRequest& up = requests.back();
    EXPECT_EQ(up.method, "POST");
    EXPECT_EQ(up.header("Content-Type"), "audio/wav");
    EXPECT_EQ(up.header("Authorization"), std::nullopt);
    // Searching backwards from position 0 can match at the start only, which makes this a
    // starts-with check.
    EXPECT_EQ(up.body.rfind("RIFF", 0), 0u) << c.name;
    EXPECT_NE(up.body.find("WAVE"), std::string::npos);
    EXPECT_EQ(up.header("Content-Length"), std::to_string(up.body_size));
  }
}

TEST_F(DeviceRequests, AnUploadURLMustBeHttpOrHttpsAndItsTextNeverReachesTheError) {
  const fs::path wav = dir_ / "a.wav";
  // The file exists and opens, so the failure below can come from the URL alone.
  node_test::write_text(wav, "RIFF");
  for (const std::string url : {"ftp://127.0.0.1/up?token=secret", "file:///tmp/up?token=secret"}) {
    auto uploading = upload_output(url, *platform::ReadOnlyFile::open(wav), "audio/wav");
    const std::optional<Result<std::string>> out = run_async(std::move(uploading), 10s);
    ASSERT_TRUE(out.has_value()) << url;
    ASSERT_FALSE(*out) << url;
    EXPECT_EQ(out->error().message().find("secret"), std::string::npos) << out->error().message();
  }
}

TEST_F(DeviceRequests, TheServedURLPrefersMediaThenAudioThenImage) {
  struct Case {
    std::string body;
    std::optional<std::string> url;  // none: unreadable
  };
  // An empty object decodes and gives an empty URL, and an empty media_url is passed over for
  // audio_url. A null, a number or a repeated key in a URL field makes the whole answer
  // unreadable, while null in an unknown field such as "other" is ignored.
  const std::vector<Case> cases = {
      {R"({"media_url":"A","image_url":"B"})", "A"},
      {R"({"audio_url":"C","image_url":"B"})", "C"},
      {R"({"image_url":"B"})", "B"},
      {R"({})", ""},
      {R"({"media_url":"","audio_url":"C"})", "C"},
      {R"({"image_url":null})", std::nullopt},
      {R"({"audio_url":1})", std::nullopt},
      {R"({"audio_url":"C","audio_url":"D"})", std::nullopt},
      {R"({"other":null,"audio_url":"C"})", "C"},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<UploadResponse> decoded = decode_upload_response(c.body);
    ASSERT_EQ(decoded.ok(), c.url.has_value()) << c.body;
    if (c.url) {
      EXPECT_EQ(served_url(*decoded), *c.url) << c.body;
    }
  }
}

TEST_F(DeviceRequests, AnInvalidSynthesisStillStartsAndFails) {
  struct Case {
    std::function<void(protocol::TalkRequest&)> change;
    std::string error;
  };
  // Text of nothing but white space counts as empty, though text with other characters keeps its
  // outer spaces.
  const std::vector<Case> cases = {
      {[](protocol::TalkRequest& r) { r.text = " \n "; }, "speech synthesis text is empty"},
      {[](protocol::TalkRequest& r) { r.output_format = "mp3"; }, "unsupported speech output format: mp3"},
  };
  for (const Case& c : cases) {
    events_ = std::make_shared<SnapshotEvents>(queue_.get(), gate_);
    protocol::TalkServerMessage::TalkRequest r = talk("t/3", true);
    c.change(r.request);
    auto running = execute_talk_request(share(context()), r);
    const std::optional<Status> done = run_async(std::move(running), 30s);
    // The handler succeeds because the talk_error was delivered; the failure shows in the end
    // event and the reply.
    ASSERT_TRUE(done.has_value() && *done) << c.error;
    const std::vector<Seen> seen = events_->seen();
    ASSERT_EQ(seen.size(), 2u);
    // The text and the format are refused after the start event, so the page sees a job that
    // begins and fails rather than none.
    EXPECT_EQ(seen[0].payload["state"], "started");
    EXPECT_EQ(seen[1].payload["state"], "failed");
    const std::vector<json> sent = replies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "talk_error");
    EXPECT_EQ(sent[0]["error"], c.error);
  }
}

}  // namespace
}  // namespace node_lib::agent
