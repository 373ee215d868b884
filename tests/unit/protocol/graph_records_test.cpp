/*
 * Pins how graph records move between JSON text and structs: which members are required, what the
 * others default to, the order of writing, and the exact message and column of a refusal. Most
 * worker tests start from kRequiredOnly; with() appends members to it and replace() swaps a value
 * at a fixed offset, so the expected columns depend on that literal's exact length. written()
 * turns a decoded record back into text for comparison as a whole. The artifact and metrics tests
 * go one way, from struct to text.
 */
#include "protocol/graph_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_write.hpp"

namespace node_lib::protocol {
namespace {

// The nine required members and nothing else.
constexpr const char* kRequiredOnly =
    R"({"schema_version":1,"worker_version":"w","contract_versions":[],"platform":"p","architecture":"a",)"
    R"("accelerator_backend":"b","memory_bytes":5,"node_kinds":[],"installed_model_ids":[]})";

// kRequiredOnly with `members` added before its closing brace.
std::string with(const std::string& members) {
  // The literal is 182 characters long and exactly its closing brace is dropped, so the joining
  // comma lands in column 182 and the first added member starts in column 183. The refusal cases
  // rely on that.
  std::string s = kRequiredOnly;
  s.pop_back();
  return s + "," + members + "}";
}

std::string written(const GraphWorkerCapabilities& c) {
  return json::write_object([&](json::ObjectWriter& o) { write_graph_worker_capabilities(o, c); });
}

// Members missing from the text read as false, zero, empty or absent. On writing, flags and counts
// appear even at these values, and so does an empty providers list, while the other empty optional
// lists and the two absent members are left out. The nine required members plus those five make
// fourteen.
TEST(GraphWorkerCapabilities, RequiredOnlyReadsDefaultsAndWritesFourteenMembers) {
  auto got = decode_graph_worker_capabilities(kRequiredOnly);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->assignment_tokens);
  EXPECT_FALSE(got->network_access);
  EXPECT_EQ(got->system_memory_bytes, 0u);
  EXPECT_EQ(got->logical_cpu_cores, 0u);
  EXPECT_TRUE(got->data_policies.empty() && got->available_secret_names.empty() &&
              got->cached_asset_digests.empty() && got->providers.empty());
  EXPECT_FALSE(got->available_disk_bytes.has_value());
  EXPECT_FALSE(got->catalog.has_value());
  EXPECT_EQ(written(*got),
            R"({"assignment_tokens":false,"schema_version":1,"worker_version":"w","contract_versions":[],)"
            R"("platform":"p","architecture":"a","accelerator_backend":"b","memory_bytes":5,"system_memory_bytes":0,)"
            R"("logical_cpu_cores":0,"network_access":false,"node_kinds":[],"installed_model_ids":[],"providers":[]})");
}

TEST(GraphWorkerCapabilities, FullRecordRoundTrips) {
  // The members stand in another order than the written one, and several values sit at a limit:
  // 4294967295 is the largest u32, 18446744073709551615 the largest u64, and -1 shows that
  // available_disk_bytes is signed. The repeated contract version and the empty node kind must
  // survive, unknown members must not. Key a occurs twice in catalog, and the later value 2 wins.
  const std::string input =
      "{\n  \"catalog\": {\"z\": [1.5, true, null, 7], \"a\": {\"b\": \"\\u00e9\"}, \"a\": 2},\n"
      "  \"providers\": [{\"node_kinds\": [\"image.generate\"], \"catalog_sha256\": \"c0\", \"version\": \"1\", \"id\": \"core\", \"extra\": 1}],\n"
      "  \"assignment_tokens\": true, \"schema_version\": 4294967295, \"worker_version\": \"0.9.0\",\n"
      "  \"contract_versions\": [\"graph.v1\", \"graph.v1\"], \"data_policies\": [\"local-custody.v1\"],\n"
      "  \"platform\": \"macos\", \"architecture\": \"aarch64\", \"accelerator_backend\": \"metal\",\n"
      "  \"memory_bytes\": 18446744073709551615, \"system_memory_bytes\": 68719476736, \"logical_cpu_cores\": 12,\n"
      "  \"available_disk_bytes\": -1, \"network_access\": true, \"node_kinds\": [\"\"], \"installed_model_ids\": [\"flux\"],\n"
      "  \"available_secret_names\": [\"HF_TOKEN\"], \"cached_asset_digests\": [\"" + std::string(64, 'a') + "\"],\n"
      "  \"unknown_member\": {\"deep\": [[]]}\n}\n";
  auto first = decode_graph_worker_capabilities(input);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string text = written(*first);
  EXPECT_EQ(text,
            R"({"assignment_tokens":true,"schema_version":4294967295,"worker_version":"0.9.0",)"
            R"("contract_versions":["graph.v1","graph.v1"],"data_policies":["local-custody.v1"],"platform":"macos",)"
            R"("architecture":"aarch64","accelerator_backend":"metal","memory_bytes":18446744073709551615,)"
            R"("system_memory_bytes":68719476736,"logical_cpu_cores":12,"available_disk_bytes":-1,"network_access":true,)"
            R"("node_kinds":[""],"installed_model_ids":["flux"],"available_secret_names":["HF_TOKEN"],)"
            R"("cached_asset_digests":[")" + std::string(64, 'a') + R"("],)"
            R"("providers":[{"id":"core","version":"1","catalog_sha256":"c0","node_kinds":["image.generate"]}],)"
            R"("catalog":{"a":2,"z":[1.5,true,null,7]}})");
  auto second = decode_graph_worker_capabilities(text);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Equal structs show that writing lost nothing the record holds; the second text shows that the
  // written form is stable.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(written(*second), text);
}

TEST(GraphWorkerCapabilities, CatalogNullReadsAsAbsentButAHeldNullIsWritten) {
  auto got = decode_graph_worker_capabilities(with(R"("catalog":null,"available_disk_bytes":null)"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->catalog.has_value());
  EXPECT_FALSE(got->available_disk_bytes.has_value());
  EXPECT_EQ(written(*got).find("catalog"), std::string::npos);

  got->catalog = nlohmann::json(nullptr);  // what the probe stores when the catalog command prints null
  // A present catalog holding null is written, yet this text would decode to a record without a
  // catalog, so a held null does not survive a round trip.
  const std::string text = written(*got);
  EXPECT_EQ(text.substr(text.size() - 16), R"(,"catalog":null})");
}

// A wrong scalar is reported at its last character, a wrong array before it opens, a missing
// member at the closing brace of its object, and a duplicate at the end of its second key. So []
// gives column 0, and a second platform, ten characters with its quotes from column 183 on, gives
// column 192.
TEST(GraphWorkerCapabilities, RefusalsCarryTheirPosition) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The offsets given to replace() count from zero: 18 is the schema_version digit and 75 the
  // quoted platform value. Columns count from one, so 1.0 put at offset 18 fills columns 19 to 21.
  // An edit to kRequiredOnly shifts both.
  const Case cases[] = {
      {"empty object", "{}", "missing field `schema_version` at line 1 column 2"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"not an object", R"("x")", R"(invalid type: string "x", expected struct GraphWorkerCapabilities at line 1 column 3)"},
      {"array instead of object", "[]", "invalid type: sequence, expected struct GraphWorkerCapabilities at line 1 column 0"},
      {"schema_version 1.0", std::string(kRequiredOnly).replace(18, 1, "1.0"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"schema_version -1", std::string(kRequiredOnly).replace(18, 1, "-1"),
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"schema_version too large", std::string(kRequiredOnly).replace(18, 1, "4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"disk bytes past i64", with(R"("available_disk_bytes":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 224"},
      {"second platform, same value", with(R"("platform":"p")"), "duplicate field `platform` at line 1 column 192"},
      {"null for a required text", std::string(kRequiredOnly).replace(75, 3, "null"),
       "invalid type: null, expected a string at line 1 column 79"},
      {"string for a flag", with(R"("network_access":"yes")"),
       R"(invalid type: string "yes", expected a boolean at line 1 column 204)"},
      {"string for a list", with(R"("data_policies":"local")"),
       R"(invalid type: string "local", expected a sequence at line 1 column 205)"},
      {"provider without catalog digest", with(R"("providers":[{"id":"core","version":"1","node_kinds":[]}])"),
       "missing field `catalog_sha256` at line 1 column 238"},
      {"provider with a number for a node kind",
       with(R"("providers":[{"id":"core","version":"1","catalog_sha256":"c","node_kinds":[7]}])"),
       "invalid type: integer `7`, expected a string at line 1 column 258"},
      {"provider that is not an object", with(R"("providers":[1])"),
       "invalid type: integer `1`, expected struct GraphProviderCapability at line 1 column 196"},
      {"second value", std::string(kRequiredOnly) + " {}", "trailing characters at line 1 column 184"},
      {"on a later line", "{\n  \"schema_version\": \"1\"\n}",
       R"(invalid type: string "1", expected u32 at line 2 column 23)"},
  };
  for (const Case& c : cases) {
    auto got = decode_graph_worker_capabilities(c.input);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name << "\n  input: " << c.input;
  }
  // A line break after the object is not trailing text, and a platform inside an unknown member is
  // not a second platform.
  EXPECT_TRUE(decode_graph_worker_capabilities(std::string(kRequiredOnly) + "\n").ok());
  EXPECT_TRUE(decode_graph_worker_capabilities(with(R"("extra":{"platform":1})")).ok());
}

// The direct writer keeps the record's own order, while the tree form sorts its keys, which moves
// size_bytes behind sha256. Equal artifacts therefore give different bytes on the two paths.
TEST(GraphRunArtifact, WrittenDirectlyInRecordOrderAndUntypedInKeyOrder) {
  const GraphRunArtifact a{"image", "image", "outputs/a.png", "image/png", 18446744073709551615u, std::string(64, 'e')};
  const GraphRunArtifact copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(json::write_object([&](json::ObjectWriter& o) { write_graph_run_artifact(o, a); }),
            R"({"name":"image","kind":"image","path":"outputs/a.png","content_type":"image/png",)"
            R"("size_bytes":18446744073709551615,"sha256":")" + std::string(64, 'e') + R"("})");
  EXPECT_EQ(json::to_compact(graph_run_artifact_to_json(a)),
            R"({"content_type":"image/png","kind":"image","name":"image","path":"outputs/a.png",)"
            R"("sha256":")" + std::string(64, 'e') + R"(","size_bytes":18446744073709551615})");
  // An empty list becomes an empty array rather than null, and equal artifacts are not merged.
  EXPECT_EQ(json::to_compact(graph_run_artifacts_to_json({})), "[]");
  EXPECT_EQ(graph_run_artifacts_to_json({a, a}).size(), 2u);
}

// Zero is written as a value: no member is dropped for being at its default.
TEST(GraphExecutionMetrics, AllZeroStillWritesNineMembers) {
  EXPECT_EQ(json::write_object([](json::ObjectWriter& o) { write_graph_execution_metrics(o, GraphExecutionMetrics{}); }),
            R"({"bundle_bytes_downloaded":0,"download_ms":0,"execution_ms":0,"upload_ms":0,"total_ms":0,)"
            R"("artifact_bytes_uploaded":0,"artifact_parts_uploaded":0,"artifact_bytes_reused":0,"artifact_parts_reused":0})");
}

}  // namespace
}  // namespace node_lib::protocol
