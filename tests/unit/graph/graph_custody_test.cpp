/*
 * Checks the filters that decide which values, strings, reports, events and run records get
 * through for a private graph run, and the policy object that goes with them. Values and strings
 * are judged by the key they sit under, and a report is judged as a whole from its raw bytes.
 * ExecutionPolicy is tested at three points: whether the policy itself is accepted, what a
 * delivery may declare, and what the documents on disk must contain. The tables sit close to each
 * limit, with one row on it and one just past it. Refusals from ExecutionPolicy and run_manifest
 * are compared by their exact message.
 */
#include "graph/graph_custody.hpp"

#include "platform/files/config_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/json_untyped.hpp"
#include "support/time.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>

#include <map>
#include <string>
#include <vector>

namespace node_lib::graph_custody {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::GraphBundleFile;

const std::string kHex(64, 'a');

// Reports bad test input and carries on with null, since ASSERT cannot be used in a function that
// returns a value. The call is fully qualified because `json` here means the nlohmann type, not
// the namespace of the same name.
json parse(std::string_view text) {
  auto v = node_lib::json::parse_untyped(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json();
}

// {"k": {"k": ... value}} with `levels` objects around the value.
json nested(int levels, json value) {
  // Wraps from the inside out: nested(2, 1) gives {"k":{"k":1}}, and zero levels return the value
  // unchanged.
  for (int i = 0; i < levels; ++i) value = json{{"k", std::move(value)}};
  return value;
}

TEST(SafeValue, Table) {
  struct Case {
    const char* what;
    json value;
    std::string key;
    // The depth at which the value is said to sit already. Levels inside the value count on top of
    // it.
    std::uint32_t depth;
    bool safe;
  };
  // 256 entries are the most that an array or object may have. The elements are plain numbers, so
  // the count alone decides the result.
  json numbers = json::array();
  for (int i = 0; i < 256; ++i) numbers.push_back(i);
  json too_many = numbers;
  too_many.push_back(1);
  json wide = json::object();
  // The keys k0 to k255 are all well formed, and k256 below is the 257th. Only the number of
  // entries separates the two objects.
  for (int i = 0; i < 256; ++i) wide["k" + std::to_string(i)] = i;
  json wider = wide;
  wider["k256"] = 1;
  // A key starts with a lowercase letter and has at most 96 bytes. Words such as prompt or raw
  // make a key sensitive when they form a whole part between underscores, so "my_raw_id" refuses a
  // string while "prompts_id" takes one; numbers pass under both kinds. base_prompt works the
  // other way round: it takes an object of numbers and refuses a bare number. Depth 16 is the last
  // one allowed, so a number under 16 objects passes and one under 17 does not.
  const std::vector<Case> cases = {
      {"token_count number", 3, "token_count", 0, true},
      {"token_count string", "3", "token_count", 0, false},
      {"prompt object", json{{"a", 1}}, "prompt", 0, false},
      {"prompt number", 1.5, "prompt", 0, true},
      {"sensitive middle segment", 1, "my_raw_size", 0, true},
      {"sensitive middle segment string", "x", "my_raw_id", 0, false},
      {"sensitive word inside a segment is not a segment", "abc", "prompts_id", 0, true},
      {"capital first letter", 1, "Count", 0, false},
      {"digit first", 1, "1count", 0, false},
      {"hyphen", 1, "a-b", 0, false},
      {"empty key", 1, "", 0, false},
      {"96-byte key", 1, std::string(96, 'a'), 0, true},
      {"97-byte key", 1, std::string(97, 'a'), 0, false},
      {"null", nullptr, "x", 0, true},
      {"bool", true, "x", 0, true},
      {"free text", "hello", "note", 0, false},
      {"depth 16", 1, "k", 16, true},
      {"depth 17", 1, "k", 17, false},
      {"16 levels below the top", nested(16, 1), "report", 0, true},
      {"17 levels below the top", nested(17, 1), "report", 0, false},
      {"empty array", json::array(), "items", 0, true},
      {"256 numbers", numbers, "items", 0, true},
      {"257 numbers", too_many, "items", 0, false},
      {"256 entries", wide, "report", 0, true},
      {"257 entries", wider, "report", 0, false},
      {"array element judged under the same key", json::array({"abc"}), "run_id", 0, true},
      {"bad entry key inside", json{{"Bad", 1}}, "report", 0, false},
      {"base_prompt numbers", json{{"a", 1}, {"b_2", 0.5}}, "base_prompt", 0, true},
      {"base_prompt number", 1, "base_prompt", 0, false},
      {"base_prompt string value", json{{"a", "x"}}, "base_prompt", 0, false},
      {"base_prompt bad key", json{{"A", 1}}, "base_prompt", 0, false},
      {"adapter_neutral 257 entries", wider, "adapter_neutral", 0, false},
      {"adapter_neutral 256 entries", wide, "adapter_neutral", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_value(c.value, c.key, c.depth), c.safe) << c.what;
}

TEST(SafeString, Table) {
  struct Case {
    std::string value;
    std::string key;
    bool safe;
  };
  // The key selects the form a string must have. Digest keys need exactly 64 lowercase hex digits.
  // Keys named ref or ending in _ref need a scheme ending in "-local", a store name and a digest
  // with nothing after it. Identifier keys take 1 to 160 characters without spaces. Under a key
  // outside these groups even a proper digest is refused, as the sha256_note row shows, and
  // "reference" or "identity" do not count as ref or id keys.
  const std::vector<Case> cases = {
      {kHex, "sha256", true},
      {std::string(64, 'A'), "sha256", false},
      {kHex, "graph_sha256", true},
      {kHex + "0", "graph_sha256", false},
      {kHex, "source_digests", true},
      {"abc", "source_digests", false},
      {"blob-local://store/" + kHex, "ref", true},
      {"a1+.-local://store/" + kHex, "asset_ref", true},
      {"blob-local://st0re/" + kHex, "ref", false},
      {"blob://store/" + kHex, "ref", false},
      {"Blob-local://store/" + kHex, "ref", false},
      {"1blob-local://store/" + kHex, "ref", false},
      {"blob-local:///" + kHex, "ref", false},
      {"blob-local://store/" + std::string(64, 'A'), "ref", false},
      {"blob-local://store/" + kHex + "/x", "ref", false},
      {"blob-local://store/" + kHex, "reference", false},
      {"node.1:a-b_C", "node_id", true},
      {std::string(160, 'x'), "node_id", true},
      {std::string(161, 'x'), "node_id", false},
      {"", "node_id", false},
      {"a b", "node_id", false},
      {"v1", "version", true},
      {"metal", "framework", true},
      {"fast", "run_mode", true},
      {"x", "identity", false},
      {"x", "note", false},
      {kHex, "sha256_note", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_string(c.value, c.key), c.safe) << c.key << " = " << c.value;
}

TEST(ReportBytes, Table) {
  struct Case {
    const char* what;
    std::string bytes;
    bool safe;
  };
  // The object takes 11 bytes, so 255989 spaces bring it to exactly 256000. Trailing spaces are
  // valid JSON, which makes the extra space in the next row a pure size failure.
  const std::string padded_ok = "{\"count\":1}" + std::string(256000 - 11, ' ');
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"array", "[1]", false},
      {"not JSON", "{", false},
      {"object of safe values", R"({"count":1,"run_id":"r1","digest_sha256":")" + kHex + R"("})", true},
      {"free text", R"({"summary":"all good"})", false},
      {"256000 bytes", padded_ok, true},
      {"256001 bytes", padded_ok + " ", false},
      {"17 levels", nested(17, 1).dump(), false},
      {"16 levels", nested(16, 1).dump(), true},
  };
  // Every refusal is a plain false: broken JSON, a wrong top-level type and an unacceptable value
  // look the same to the caller.
  for (const auto& c : cases) EXPECT_EQ(report_bytes(c.bytes), c.safe) << c.what;
}

TEST(ExecutionPolicy, AcceptedPolicies) {
  EXPECT_TRUE((ExecutionPolicy{}).accepted());
  // Without a policy name the second field is not judged, so arbitrary text in it is accepted.
  EXPECT_TRUE((ExecutionPolicy{std::nullopt, "whatever"}).accepted());
  // With a name, both parts must fit: this exact name and a digest of 64 lowercase hex digits. The
  // refusals below change one of the two at a time.
  EXPECT_TRUE((ExecutionPolicy{"local-custody.v1", kHex}).accepted());
  EXPECT_FALSE((ExecutionPolicy{"local-custody.v1", std::string(63, 'a')}).accepted());
  EXPECT_FALSE((ExecutionPolicy{"local-custody.v1", std::string(64, 'A')}).accepted());
  EXPECT_FALSE((ExecutionPolicy{"local-custody.v1", std::nullopt}).accepted());
  EXPECT_FALSE((ExecutionPolicy{"local-custody.v2", kHex}).accepted());
}

TEST(ExecutionPolicy, DeliveryLimits) {
  const ExecutionPolicy custody{"local-custody.v1", kHex};
  const auto file = [](std::string path, std::uint64_t size) { return GraphBundleFile{path, "https://x/", kHex, size}; };
  struct Case {
    const char* what;
    std::vector<GraphBundleFile> files;
    std::string error;
  };
  // A delivery needs the four documents, one each, with a total of at most 256000 bytes: four
  // times 64000 passes and one byte more does not. A repeated document or an asset is refused as
  // not permitted, a missing one as breaking the contract. The overflow row lists just two files
  // and still reports the overflow, so the sum is checked before the set is found incomplete.
  const std::vector<Case> cases = {
      {"exactly 256000", {file("job.json", 64000), file("graph.json", 64000), file("inputs.json", 64000), file("assets.json", 64000)}, ""},
      {"one byte more", {file("job.json", 64001), file("graph.json", 64000), file("inputs.json", 64000), file("assets.json", 64000)},
       "private bundle exceeds its bounded document contract"},
      {"job.json twice", {file("job.json", 1), file("graph.json", 1), file("job.json", 1), file("assets.json", 1)},
       "private delivery permits only exact graph documents"},
      {"an asset", {file("job.json", 1), file("assets/sha256/" + std::string(64, 'a'), 1)},
       "private delivery permits only exact graph documents"},
      {"a document missing", {file("job.json", 1), file("graph.json", 1), file("inputs.json", 1)},
       "private bundle exceeds its bounded document contract"},
      {"empty", {}, "private bundle exceeds its bounded document contract"},
      {"overflow", {file("job.json", UINT64_MAX), file("graph.json", 1)}, "private bundle size overflow"},
  };
  for (const auto& c : cases) {
    auto r = custody.validate_delivery(c.files);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
    // The same lists all pass without a policy, even the overflowing one, so these limits belong
    // to custody alone.
    EXPECT_TRUE(ExecutionPolicy{}.validate_delivery(c.files)) << c.what;
  }
}

TEST(ExecutionPolicy, VerifyBundle) {
  const ExecutionPolicy none{};
  const ExecutionPolicy custody{"local-custody.v1", kHex};
  struct Case {
    const char* what;
    ExecutionPolicy policy;
    std::string job;
    // Empty means that the file is not written. The plain rows do without it, so assets.json is
    // not needed when no policy applies.
    std::optional<std::string> assets;
    std::string error;
  };
  // A fragment without braces, to be joined into the job objects below.
  const std::string outputs = R"("outputs":[{"name":"receipt"},{"name":"report"}])";
  // The policy named in job.json must agree with the one the delivery came with. For a plain job a
  // missing or non-string entry counts as none, while for a custody job a missing entry is already
  // a mismatch. Custody also needs at least one output, each named receipt or report, and an
  // assets document whose groups list is present and empty: {} is refused just like a list with
  // one group.
  const std::vector<Case> cases = {
      {"plain job", none, R"({"job_id":"j"})", std::nullopt, ""},
      {"plain job, non-string policy", none, R"({"data_policy":5})", std::nullopt, ""},
      {"custody bundle for a plain job", none, R"({"data_policy":"local-custody.v1"})", std::nullopt,
       "graph bundle data policy differs from its delivery envelope"},
      {"custody job without a policy in the bundle", custody, "{" + outputs + "}", R"({"groups":[]})",
       "graph bundle data policy differs from its delivery envelope"},
      {"another policy", custody, R"({"data_policy":"local-custody.v2",)" + outputs + "}", R"({"groups":[]})",
       "graph bundle data policy differs from its delivery envelope"},
      {"custody", custody, R"({"data_policy":"local-custody.v1",)" + outputs + "}", R"({"groups":[]})", ""},
      {"one receipt", custody, R"({"data_policy":"local-custody.v1","outputs":[{"name":"receipt"}]})",
       R"({"groups":[]})", ""},
      {"no outputs", custody, R"({"data_policy":"local-custody.v1"})", R"({"groups":[]})", "missing declared outputs"},
      {"empty outputs", custody, R"({"data_policy":"local-custody.v1","outputs":[]})", R"({"groups":[]})",
       "missing declared outputs"},
      {"output without a name", custody, R"({"data_policy":"local-custody.v1","outputs":[{}]})", R"({"groups":[]})",
       "local custody requires declared receipt/report outputs"},
      {"other output", custody, R"({"data_policy":"local-custody.v1","outputs":[{"name":"image"}]})",
       R"({"groups":[]})", "local custody requires declared receipt/report outputs"},
      {"assets without groups", custody, R"({"data_policy":"local-custody.v1",)" + outputs + "}", R"({})",
       "local custody forbids portable assets"},
      {"assets with a group", custody, R"({"data_policy":"local-custody.v1",)" + outputs + "}",
       R"({"groups":[{}]})", "local custody forbids portable assets"},
      {"broken job.json", none, "{", std::nullopt, "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so an assets.json written by one row cannot be found by the
    // next.
    node_test::TempDir dir;
    node_test::write_text(dir / "job.json", c.job);
    if (c.assets) node_test::write_text(dir / "assets.json", *c.assets);
    auto r = node_test::run_async(ExecutionPolicy::verify_bundle(c.policy, dir.path()));
    // Two layers are checked in turn: this one for the coroutine run itself, the ones below for
    // the verdict it returned.
    ASSERT_TRUE(r) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(*r) << c.what << ": " << r->error().message();
      // On success the whole parsed job document comes back, so a caller need not read the file
      // again.
      EXPECT_EQ(**r, parse(c.job)) << c.what;
    } else {
      ASSERT_FALSE(*r) << c.what;
      EXPECT_EQ(r->error().message(), c.error) << c.what;
    }
  }
}

TEST(PrivateRoot, TheOverrideElseTheUsersDataBaseNeverAMacFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    fs::path root;
  };
  // The override is taken word for word, even when relative, and gets no folder appended.
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise the folder below HOME is
  // used.
  const std::vector<Case> cases = {
      {{{"OSTREL_NODE_PRIVATE_GRAPH_ROOT", "rel/x"}, {"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, "rel/x"},
      {{{"HOME", "/h"}}, "/h/.local/share/Ostrel/private-graph-runs"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d/data"}}, "/d/data/Ostrel/private-graph-runs"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "relative"}}, "/h/.local/share/Ostrel/private-graph-runs"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "/h/.local/share/Ostrel/private-graph-runs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(private_root(env::Env::from(c.vars)), c.root) << c.root;
  }
  // Without HOME: the account's home directory, as for the configuration directory.
  const auto no_home = env::Env::from({{"TMPDIR", "/t"}});
  const Result<fs::path> data = platform::user_data_base(no_home);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(private_root(no_home), *data / "Ostrel" / "private-graph-runs");
  // Checks the base on its own, since the comparison above would also hold if both sides used
  // another folder.
  EXPECT_TRUE(data->string().ends_with("/.local/share")) << *data;
}

TEST(RunManifest, MatchesTheBundle) {
  const json job = parse(R"({"job_id":"j1","graph_fingerprint":"fp","outputs":[]})");
  // Carries two extra fields, nodes and secret, which must not show up in the manifest.
  const json good =
      parse(R"({"contract_version":"ostrel/graph-run.v1","job_id":"j1","graph_fingerprint":"fp","state":"finished","nodes":[1],"secret":"x"})");
  auto manifest = run_manifest(job, good);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Comparing the whole text also rules out extra fields. The keys come out in alphabetical order
  // because the JSON type sorts them, not in the order of the input.
  EXPECT_EQ(node_lib::json::to_compact(*manifest),
            R"({"contract_version":"ostrel/graph-run.v1","graph_fingerprint":"fp","job_id":"j1","state":"finished"})");

  // Both sides without a fingerprint compare equal, and the manifest then carries null.
  auto unfingerprinted = run_manifest(parse(R"({"job_id":"j1"})"),
                                      parse(R"({"contract_version":"ostrel/graph-run.v1","job_id":"j1","state":"finished"})"));
  ASSERT_TRUE(unfingerprinted);
  EXPECT_EQ((*unfingerprinted)["graph_fingerprint"], nullptr);

  // Each record but the last differs from the good one in a single field, either changed or left
  // out, and the last is not an object at all. A fingerprint missing on one side is a mismatch,
  // unlike the case above where both sides lack it.
  const std::vector<std::string> refused = {
      R"({"contract_version":"ostrel/graph-run.v1","job_id":"j1","graph_fingerprint":"fp","state":"failed"})",
      R"({"contract_version":"ostrel/graph-run.v2","job_id":"j1","graph_fingerprint":"fp","state":"finished"})",
      R"({"job_id":"j1","graph_fingerprint":"fp","state":"finished"})",
      R"({"contract_version":"ostrel/graph-run.v1","job_id":"j2","graph_fingerprint":"fp","state":"finished"})",
      R"({"contract_version":"ostrel/graph-run.v1","job_id":"j1","state":"finished"})",
      R"({"contract_version":"ostrel/graph-run.v1","job_id":"j1","graph_fingerprint":"fp"})",
      R"([])",
  };
  for (const auto& record : refused) {
    auto r = run_manifest(job, parse(record));
    ASSERT_FALSE(r) << record;
    // One message for every cause, so it does not tell which field differed.
    EXPECT_EQ(r.error().message(), "private graph result does not match the immutable bundle");
  }
}

TEST(Event, SanitisedProgress) {
  struct Case {
    std::string worker;
    std::uint64_t sequence;
    std::optional<std::string> node_id;
  };
  // A sequence is kept when it is a whole number from zero up to the 64-bit maximum; -1, 1.5 and
  // "3" all become 0. A node id that is not a well-formed identifier is left out instead of being
  // replaced. Input that is not an object still gives a complete event with sequence 0.
  const std::vector<Case> cases = {
      {R"({"type":"log","sequence":7,"node_id":"sampler.1","text":"secret prompt"})", 7, "sampler.1"},
      {R"({"sequence":-1,"node_id":"a b"})", 0, std::nullopt},
      {R"({"sequence":1.5,"node_id":5})", 0, std::nullopt},
      {R"({"sequence":18446744073709551615})", 18446744073709551615ull, std::nullopt},
      {R"({"sequence":"3","node_id":""})", 0, std::nullopt},
      {R"([1,2])", 0, std::nullopt},
      {R"("text")", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Taken before the call, as the lower bound for the event's own timestamp.
    const auto before = time::now_utc();
    const json e = event(parse(c.worker));
    ASSERT_TRUE(e.is_object()) << c.worker;
    EXPECT_EQ(e["sequence"], c.sequence) << c.worker;
    // The worker's own type is not passed on: the first row sends "log" and still comes out as
    // "progress".
    EXPECT_EQ(e["type"], "progress");
    EXPECT_EQ(e["state"], "running");
    auto created = time::parse_rfc3339(e["created_at"].get<std::string>());
    ASSERT_TRUE(created) << e.dump();
    // The second of slack allows for a timestamp written with less precision than `before` has.
    EXPECT_GE(*created, before - std::chrono::seconds(1));
    // `e` is const, and reading a missing key through the const operator is not allowed, so
    // node_id is read only in rows that expect it.
    if (c.node_id) {
      EXPECT_EQ(e["node_id"], *c.node_id);
      // The count is the check against leaks: sequence, type, state, created_at and node_id make
      // five, so the worker's text field cannot have come along.
      EXPECT_EQ(e.size(), 5u);
    } else {
      EXPECT_FALSE(e.contains("node_id")) << c.worker;
      EXPECT_EQ(e.size(), 4u);
    }
  }
}

}  // namespace
}  // namespace node_lib::graph_custody
