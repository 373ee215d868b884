// Outputs of finished graph runs collected from real run directories.
#include "graph/run_outputs.hpp"

#include "graph/graph_custody.hpp"
#include "support/json_untyped.hpp"
#include "support/sha256.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

namespace node_lib::graph {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::GraphRunArtifact;
using node_test::run_async;

// The two content types that the private-output tests below accept. Name and type are judged
// apart: in the Table test a "report" that carries the receipt type still passes, while
// "application/json" is refused for the same name.
constexpr const char* kReceipt = "application/vnd.ostrel.identity-receipt+json";
constexpr const char* kReport = "application/vnd.ostrel.sanitized-report+json";

// Builds a real run directory and manifest records whose entries agree with the files on disk. A
// test then spoils one field, path or file, so that the expected refusal can have just that one
// cause.
class GraphRunOutputs : public ::testing::Test {
 protected:
  GraphRunOutputs() {
    // Several tests write straight into run_ with write_text before any call to entry(), so the
    // directory has to exist from the start.
    fs::create_directories(run_);
    // Real files outside the run directory, so that paths to them resolve and are judged as escapes.
    node_test::write_text(dir_ / "x", "outside");
    // "x" is the target of "../x" in VerifiedEntries and "escape" that of "../escape" in
    // PrivateContentTypeFromEvidence; rename them together.
    node_test::write_text(dir_ / "escape", "outside");
  }

  // Writes a file under the run directory and returns its artifact entry.
  json entry(const std::string& path, const std::string& content, const std::string& name,
             const std::string& content_type = "image/png", const std::string& kind = "graph.output") {
    const fs::path file = run_ / path;
    // For "sub/../y.png" the parent is "sub/..", so this creates sub as well. Without it the path
    // would not resolve on POSIX, although the file ends up beside sub and not in it.
    fs::create_directories(file.parent_path());
    node_test::write_text(file, content);
    // The path is stored as given, dots included, so that normalising it can be observed. Size and
    // digest come from the same string as the file, which makes the entry verify until a test
    // alters it. The size is stored as a JSON integer, which matters because a float is refused.
    return json{{"path", path},       {"size_bytes", content.size()}, {"sha256", sha256_hex(content)},
                {"name", name},       {"kind", kind},                 {"content_type", content_type}};
  }

  // Runs a task to its end on behalf of a synchronous test. T must be constructible from an error,
  // so this fits tasks that return a Result.
  template <typename T>
  T run(async::Awaitable<T> task) {
    auto r = run_async(std::move(task));
    EXPECT_TRUE(r.has_value());
    // A task that did not finish becomes an error as well as a failed expectation, so the
    // ASSERT_TRUE that follows in the test stops it before it reads a value that is not there.
    return r ? std::move(*r) : T(make_error("did not finish"));
  }

  // The record is taken by value, so a test can pass the same one again or change its own copy
  // between collections.
  Result<std::vector<GraphRunArtifact>> collect(json record) { return run(collect_artifacts(run_, std::move(record))); }
  Result<PrivateArtifacts> collect_private(json record, json job) {
    return run(collect_private_artifacts(run_, std::move(record), std::move(job)));
  }

  // Must stay declared before run_, whose initialiser calls dir_.path(): members are initialised
  // in order of declaration.
  node_test::TempDir dir_;
  fs::path run_ = dir_.path() / "run";
};

// Every path in the table leads to a file that exists, so the outcome depends on where it leads
// and not on whether it can be opened. The path that leads nowhere is tried by itself at the end.
TEST_F(GraphRunOutputs, ConfinedPaths) {
  node_test::write_text(run_ / "a.png", "a");
  fs::create_directories(run_ / "sub");
  node_test::write_text(run_ / "sub" / "b.png", "b");
  node_test::write_text(dir_ / "outside.png", "o");
  // Both links lie inside the run directory and are judged by their targets. The first leads out
  // and is refused; the second leads to sub/b.png and is reported under that path, not under its
  // own name.
  fs::create_symlink(dir_ / "outside.png", run_ / "link.png");
  fs::create_symlink(run_ / "sub" / "b.png", run_ / "inner-link.png");
  struct Case {
    fs::path path;
    std::string result;  // or the error
    bool ok;
  };
  // Accepted paths come back relative to the run directory with their dots resolved:
  // "sub/../a.png" gives "a.png", and the absolute run_/sub/b.png gives "sub/b.png".
  const std::vector<Case> cases = {
      {"a.png", "a.png", true},
      {"./a.png", "a.png", true},
      {"sub/./b.png", "sub/b.png", true},
      {"sub/../a.png", "a.png", true},
      {run_ / "sub" / "b.png", "sub/b.png", true},
      {"inner-link.png", "sub/b.png", true},
      {"../outside.png", "graph artifact escapes the run directory", false},
      {dir_ / "outside.png", "graph artifact escapes the run directory", false},
      {"link.png", "graph artifact escapes the run directory", false},
  };
  for (const auto& c : cases) {
    auto r = run(confined_relative_path(run_, c.path));
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so a successful result is
      // not asked for its error.
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.result) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.result) << c.path;
    }
  }
  auto missing = run(confined_relative_path(run_, "missing.png"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("missing.png"));
}

// Normalising rewrites the paths under "outputs" and under the "artifacts" of the nodes, and hands
// the rest of the record back as it was. The second node and "other" are there to show the latter.
TEST_F(GraphRunOutputs, NormalizeManifestPaths) {
  json record = {{"outputs", json::array({entry("./x.png", "x", "x")})},
                 {"nodes", json::array({json{{"id", "n"}, {"artifacts", json::array({entry("sub/../y.png", "y", "y")})}},
                                        json{{"id", "m"}, {"artifacts", "not a list"}}})},
                 {"other", 1}};
  record["outputs"][0]["path"] = (run_ / "x.png").string();  // absolute inside: reported relative
  auto r = run(normalize_manifest_paths(run_, record));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["outputs"][0]["path"], "x.png");
  EXPECT_EQ((*r)["nodes"][0]["artifacts"][0]["path"], "y.png");
  EXPECT_EQ((*r)["nodes"][1]["artifacts"], "not a list");
  EXPECT_EQ((*r)["other"], 1);

  // An entry without a string path is an error, whereas a value that is no list at all is let
  // through: {"outputs": 3} passes below, just as "not a list" did above.
  json no_path = {{"outputs", json::array({json{{"path", 5}}})}};
  auto refused = run(normalize_manifest_paths(run_, no_path));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph artifact is missing its path");
  EXPECT_TRUE(run(normalize_manifest_paths(run_, json{{"outputs", 3}})));
}

// Each refusal changes one field of a good entry. A field that is absent, empty or of the wrong
// type is reported as missing; a well-formed value that disagrees with the file is reported as a
// failed verification.
TEST_F(GraphRunOutputs, VerifiedEntries) {
  const json good = entry("out/a.png", "pixels", "a");
  struct Case {
    const char* what;
    json entry;
    std::string error;
  };
  // Returns a copy of the good entry with one field replaced, or removed when the value is the
  // discarded marker. A marker is needed because null and "" are themselves values that an entry
  // could hold.
  const auto with = [&](const char* key, json value) {
    json e = good;
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = std::move(value);
    }
    return e;
  };
  const json gone(json::value_t::discarded);
  std::string upper = good["sha256"];
  // The cast to unsigned char is there because toupper is undefined for negative char values. The
  // case needs a digest with at least one letter, since digits have no upper case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "pixels" has 6 bytes, so 6.0 is the right amount and is still refused for being a float. The
  // integer 7 passes the field check and then fails against the file, hence the different text.
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"absolute inside", with("path", (run_ / "out" / "a.png").string()), ""},
      {"no path", with("path", gone), "graph artifact is missing path"},
      {"empty path", with("path", ""), "graph artifact is missing path"},
      {"escape", with("path", "../x"), "graph artifact escapes the run directory"},
      {"float size", with("size_bytes", 6.0), "graph artifact is missing size_bytes"},
      {"size 10.0", with("size_bytes", 10.0), "graph artifact is missing size_bytes"},
      {"negative size", with("size_bytes", -6), "graph artifact is missing size_bytes"},
      {"no digest", with("sha256", gone), "graph artifact is missing sha256"},
      {"upper-case digest", with("sha256", upper), "graph artifact verification failed for out/a.png"},
      {"other size", with("size_bytes", 7), "graph artifact verification failed for out/a.png"},
      {"no name", with("name", gone), "graph artifact is missing name"},
      {"empty kind", with("kind", ""), "graph artifact is missing kind"},
      {"no content type", with("content_type", gone), "graph artifact is missing content_type"},
  };
  for (const auto& c : cases) {
    auto r = run(verified_manifest_artifact(std::nullopt, run_, c.entry));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      // One expected value serves both good cases, because the absolute path is also reported as
      // "out/a.png".
      EXPECT_EQ(*r, (GraphRunArtifact{"a", "graph.output", "out/a.png", "image/png", 6, sha256_hex("pixels")}));
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
  // A name passed by the caller wins over the "a" in the entry; with nullopt, as in the table
  // above, the entry's own name is used.
  auto named = run(verified_manifest_artifact("given", run_, good));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "given");
}

// Declared outputs come first under their own names, then the artifacts of the nodes as
// _node-<id>-<name>, then the report files found on disk. A node without an id is called
// "unknown".
TEST_F(GraphRunOutputs, CollectsOutputsNodesAndReportFilesInOrder) {
  json record = {
      {"outputs", json::array({entry("final.png", "final", "final")})},
      {"nodes", json::array({json{{"id", "sampler"}, {"artifacts", json::array({entry("p.png", "p", "preview")})}},
                             json{{"artifacts", json::array({entry("q.png", "q", "extra")})}}})},
  };
  // Just three of the six known report files exist here. The others are left out of the result
  // without an error.
  node_test::write_text(run_ / "events.jsonl", "{}\n");
  node_test::write_text(run_ / "job.json", "{}");
  node_test::write_text(run_ / "assets.json", "[]");
  auto r = collect(record);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& a : *r) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"final", "_node-sampler-preview", "_node-unknown-extra", "_report-events",
                                             "_manifest-job", "_manifest-assets"}));

  // All six files, written in another order, come out in the table's order.
  for (const char* f : {"assets.json", "inputs.json", "graph.json", "actions.json"}) node_test::write_text(run_ / f, "{}");
  // With an empty record nothing but the report files is collected, so the list shows their order
  // alone.
  auto all = collect(json::object());
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  for (const auto& a : *all) order.push_back(a.name + " " + a.path + " " + a.kind + " " + a.content_type);
  EXPECT_EQ(order, (std::vector<std::string>{"_report-events events.jsonl graph.report application/x-ndjson",
                                             "_report-actions actions.json graph.report application/json",
                                             "_manifest-graph graph.json graph.manifest application/json",
                                             "_manifest-inputs inputs.json graph.manifest application/json",
                                             "_manifest-job job.json graph.manifest application/json",
                                             "_manifest-assets assets.json graph.manifest application/json"}));
  // Index 3 is the first place after the three artifacts taken from the record. The size is 3
  // because the newline counts: two braces and "\n".
  EXPECT_EQ((*r)[3], (GraphRunArtifact{"_report-events", "graph.report", "events.jsonl", "application/x-ndjson", 3,
                                       sha256_hex("{}\n")}));
  EXPECT_EQ((*r)[4].kind, "graph.manifest");
  EXPECT_EQ((*r)[4].content_type, "application/json");
}

TEST_F(GraphRunOutputs, CollectionRefusals) {
  node_test::write_text(dir_ / "secret.txt", "not for the relay");
  // Report files are picked up by their fixed names without any entry in the record, so a link
  // under such a name has to be judged by its target just like a listed path.
  fs::create_symlink(dir_ / "secret.txt", run_ / "actions.json");
  auto linked = collect(json::object());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "graph artifact escapes the run directory");
  // Left in place, the link could make the collections below fail for its reason instead of their
  // own.
  fs::remove(run_ / "actions.json");

  // Both entries describe the same valid file, so verification passes twice and the repeated name
  // is what gets refused.
  const json twice = entry("a.png", "a", "a");
  auto duplicate = collect(json{{"outputs", json::array({twice, twice})}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "graph run produced duplicate artifact names");

  json nameless = entry("n.png", "n", "n");
  // Node artifact names are built from the entry's name, so its absence must be reported rather
  // than yield a name with nothing after the prefix.
  nameless.erase("name");
  auto node = collect(json{{"nodes", json::array({json{{"id", "s"}, {"artifacts", json::array({nameless})}}})}});
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "graph artifact is missing name");
}

// A job that declares outputs by name alone. The private collection compares these names with what
// the run produced.
json custody_job(std::vector<std::string> names) {
  json outputs = json::array();
  for (auto& n : names) outputs.push_back(json{{"name", n}});
  return json{{"data_policy", "local-custody.v1"}, {"outputs", outputs}};
}

TEST_F(GraphRunOutputs, PrivateOutputs) {
  const std::string receipt = R"({"receipt_id":"r-1","digest_sha256":")" + std::string(64, 'b') + R"("})";
  const std::string report = R"({"count":3})";
  json record = {{"outputs", json::array({entry("work/r.bin", receipt, "receipt", kReceipt),
                                          entry("work/rep.bin", report, "report", kReport)})}};
  // The job declares report before receipt while the record holds them the other way round. The
  // result follows the record, so the receipt is at index 0.
  auto r = collect_private(record, custody_job({"report", "receipt"}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->artifacts.size(), 2u);
  // The reported path is made from the name: work/r.bin becomes outputs/receipt.json. Size and
  // digest remain those of the bytes that the worker wrote.
  EXPECT_EQ(r->artifacts[0], (GraphRunArtifact{"receipt", "graph.output", "outputs/receipt.json", kReceipt,
                                               receipt.size(), sha256_hex(receipt)}));
  EXPECT_EQ(r->artifacts[1].path, "outputs/report.json");
  EXPECT_EQ(r->bytes.at("receipt"), receipt);
  EXPECT_EQ(r->bytes.at("report"), report);
}

TEST_F(GraphRunOutputs, PrivateOutputRefusals) {
  const std::string report = R"({"count":3})";
  const json good = entry("rep.bin", report, "report", kReport);
  // Size and digest match the file here, which leaves the free text in the content as the reason
  // for refusal.
  json free_text = entry("free.bin", R"({"summary":"words"})", "report", kReport);
  json image = entry("img.bin", "{}", "report", "image/png");
  json other = entry("other.bin", report, "image", kReport);
  struct Case {
    const char* what;
    json record;
    json job;
    std::string error;
  };
  // In "twice" the job also declares report twice, so comparing counts, 2 against 2, would not
  // notice the repeat. In "other name" the job declares "image", which gets the entry past the
  // check for undeclared outputs and on to the rule about names.
  const std::vector<Case> cases = {
      {"no outputs", json::object(), custody_job({"report"}), "missing report outputs"},
      {"no declaration", json{{"outputs", json::array({good})}}, json::object(), "missing declared reports"},
      {"undeclared", json{{"outputs", json::array({good})}}, custody_job({"receipt"}),
       "unexpected or duplicate private report output"},
      {"twice", json{{"outputs", json::array({good, good})}}, custody_job({"report", "report"}),
       "unexpected or duplicate private report output"},
      {"not produced", json{{"outputs", json::array({good})}}, custody_job({"report", "receipt"}),
       "missing declared private report"},
      {"other name", json{{"outputs", json::array({other})}}, custody_job({"image"}),
       "local custody permits only bounded declared receipt/report JSON"},
      {"other type", json{{"outputs", json::array({image})}}, custody_job({"report"}),
       "local custody permits only bounded declared receipt/report JSON"},
      {"free text", json{{"outputs", json::array({free_text})}}, custody_job({"report"}),
       "private report content is not sanitized or changed during verification"},
  };
  for (const auto& c : cases) {
    auto r = collect_private(c.record, c.job);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

// An output typed as a plain octet stream can take its content type from a node artifact with the
// same name, digest and size. The path plays no part in the match, so out.bin is paired with
// node/receipt.json.
TEST_F(GraphRunOutputs, PrivateContentTypeFromEvidence) {
  const std::string receipt = R"({"receipt_id":"r-1"})";
  const json produced = entry("out.bin", receipt, "receipt", "application/octet-stream");
  const json typed = entry("node/receipt.json", receipt, "receipt", kReceipt);
  const json other_type = entry("node/receipt2.json", receipt, "receipt", kReport);
  const json record = {{"outputs", json::array({produced})},
                       {"nodes", json::array({json{{"id", "n"}, {"artifacts", json::array({typed})}}})}};
  auto r = collect_private(record, custody_job({"receipt"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->artifacts[0].content_type, kReceipt);

  // Two matching entries that disagree on the type settle nothing, so the output ends in the
  // ordinary refusal instead of taking either of them.
  const json conflicting = {{"outputs", json::array({produced})},
                            {"nodes", json::array({json{{"id", "n"}, {"artifacts", json::array({typed, other_type})}}})}};
  auto refused = collect_private(conflicting, custody_job({"receipt"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "local custody permits only bounded declared receipt/report JSON");

  // Evidence is matched by name, digest and size, and verified against its own file.
  GraphRunArtifact artifact{"receipt", "graph.output", "out.bin", "application/octet-stream", receipt.size(),
                            sha256_hex(receipt)};
  const auto evidence = private_output_media_type_evidence(record, artifact);
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0], typed);
  // Just the path is changed, so the entry would still match as evidence. The error of its own
  // verification is passed on rather than the entry being skipped.
  json broken = typed;
  broken["path"] = "../escape";
  auto failed = run(recover_private_output_content_type(run_, artifact, {broken}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "graph artifact escapes the run directory");
  // For a kind other than "graph.output" the artifact comes back with its type unchanged, even
  // though the evidence offered fits it.
  artifact.kind = "graph.report";
  auto untouched = run(recover_private_output_content_type(run_, artifact, {typed}));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->content_type, "application/octet-stream");
}

TEST(PrivateArtifactRules, Table) {
  struct Case {
    GraphRunArtifact artifact;
    bool ok;
  };
  const auto a = [](std::string name, std::string kind, std::string type, std::uint64_t size) {
    return GraphRunArtifact{name, kind, "p", type, size, std::string(64, 'a')};
  };
  // The accepted sizes run from 1 to 256000 bytes, both included; 0 and 256001 are the nearest
  // refused values on either side.
  const std::vector<Case> cases = {
      {a("receipt", "graph.output", kReceipt, 1), true},
      {a("receipt", "graph.output", kReport, 256000), true},
      {a("report", "graph.output", kReceipt, 10), true},
      {a("report", "graph.output", kReport, 0), false},
      {a("report", "graph.output", kReport, 256001), false},
      {a("report", "graph.report", kReport, 10), false},
      {a("image", "graph.output", kReport, 10), false},
      {a("report", "graph.output", "application/json", 10), false},
  };
  for (const auto& c : cases) {
    auto r = validate_private_artifact(c.artifact);
    EXPECT_EQ(r.ok(), c.ok) << c.artifact.name << " " << c.artifact.content_type << " " << c.artifact.size_bytes;
    if (!r) {
      EXPECT_EQ(r.error().message(), "local custody permits only bounded declared receipt/report JSON");
    }
  }
}

TEST(PrivateEvidence, OnlyMatchingEntries) {
  const std::string sha(64, 'c');
  const GraphRunArtifact artifact{"receipt", "graph.output", "p", "x", 5, sha};
  // The arguments are JSON values so that a caller can pass 5.0 next to 5. The additional "mark"
  // member shows that members outside the comparison do not prevent a match.
  const auto e = [&](json name, json digest, json size) {
    return json{{"name", name}, {"sha256", digest}, {"size_bytes", size}, {"mark", 1}};
  };
  // Of the five entries the first and the last match. The others differ in size, in name, and in
  // holding 5.0 where an integer is needed. The node whose artifacts are a string and the bare 7
  // are passed over without an error.
  const json record = {{"nodes", json::array({json{{"artifacts", json::array({e("receipt", sha, 5), e("receipt", sha, 6),
                                                                          e("other", sha, 5), e("receipt", sha, 5.0)})}},
                                             json{{"artifacts", "no"}}, 7,
                                             json{{"artifacts", json::array({e("receipt", sha, 5)})}}})}};
  EXPECT_EQ(private_output_media_type_evidence(record, artifact).size(), 2u);
  EXPECT_TRUE(private_output_media_type_evidence(json{{"nodes", 1}}, artifact).empty());
}

}  // namespace
}  // namespace node_lib::graph
