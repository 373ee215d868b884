// The graph worker probe against real children of the fake runtime, and the digest listing on real
// files.
#include "graph/worker_probe.hpp"

#include "protocol/inventory.hpp"
#include "testing/async_test.hpp"
#include "testing/fake_runtime_test.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

namespace node_lib::graph {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Pads the number with zeros to 64 lower-case hex digits; the 65th byte holds the terminator.
// Thanks to the padding, text order equals number order, so digest(1) sorts before digest(3).
std::string digest(unsigned n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

class WorkerProbe : public node_test::FakeRuntimeTest {
 protected:
  fs::path cache() const { return dir_ / "cache"; }
  // Merges two outcomes into nullopt: a run that failed, and a probe that finished but found no
  // worker. A test that must tell them apart calls probe itself, as the last one does.
  std::optional<protocol::GraphWorkerCapabilities> probed() {
    auto got = node_test::run_async(probe(runtime(), cache()));
    return got ? *got : std::nullopt;
  }
};

TEST_F(WorkerProbe, CachedDigestsAreRegularFilesWithDigestNamesSortedAndAtMost4096) {
  fs::create_directories(cache());
  // Written from the highest number down, so creation order is the reverse of the expected order,
  // and with 5000 files there are more than the limit. Which of them are kept is not checked.
  for (unsigned i = 5000; i > 0; --i) node_test::write_text(cache() / digest(i), "");
  const Names got = list_cached_asset_digests(cache());
  ASSERT_EQ(got.size(), kMaxCachedDigests);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const auto& name : got) {
    EXPECT_EQ(name.size(), 64u);
    EXPECT_TRUE(fs::is_regular_file(cache() / name));
  }
}

TEST_F(WorkerProbe, CachedDigestsSkipEverythingElse) {
  fs::create_directories(cache());
  // Six letters plus the remaining 58 digits make 64 characters again, so only the upper case
  // rules this name out.
  const std::string upper = "ABCDEF" + digest(1).substr(6);
  node_test::write_text(cache() / digest(3), "");
  node_test::write_text(cache() / digest(1), "");
  node_test::write_text(cache() / upper, "");
  node_test::write_text(cache() / (digest(4) + ".download-1"), "");
  // "download-" has 9 characters and replaces 9 digits, so the length is right and only the
  // characters are wrong. The next name has valid digits but is one short.
  node_test::write_text(cache() / ("download-" + digest(5).substr(9)), "");
  node_test::write_text(cache() / digest(6).substr(1), "");
  fs::create_directories(cache() / digest(7));
  // The link has a valid name and leads to a regular file, so it is skipped only if the listing
  // does not follow links.
  fs::create_symlink(cache() / digest(3), cache() / digest(8));
  EXPECT_EQ(list_cached_asset_digests(cache()), (Names{digest(1), digest(3)}));
  EXPECT_TRUE(list_cached_asset_digests(dir_ / "no-cache").empty());
  // The awaitable form must give the same list as the direct call.
  const auto listed = node_test::run_async(cached_asset_digests(cache()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (Names{digest(1), digest(3)}));
}

TEST_F(WorkerProbe, TheWorkersRecordWithTheNodesOwnFieldsAndTheCatalogue) {
  fs::create_directories(cache());
  node_test::write_text(cache() / digest(2), "");
  // The worker's answer sets three fields to values the node must replace: tokens off, a foreign
  // policy and a bogus digest. The catalogue comes with a space before it and a newline after it,
  // which the parser must accept.
  auto& f = fake(R"([{"args":["graph","worker","probe","--json"],"exact":true,)"
                 R"("graph_probe":{"assignment_tokens":false,"data_policies":["theirs"],"cached_asset_digests":["x"]}},)"
                 R"({"args":["graph","catalog","--json"],"exact":true,"stdout":" {\"b\":1,\"a\":[true]}\n"}])");
  const auto got = probed();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->assignment_tokens);
  EXPECT_EQ(got->data_policies, Names{"local-custody.v1"});
  EXPECT_EQ(got->cached_asset_digests, Names{digest(2)});
  EXPECT_EQ(got->catalog, nlohmann::json::parse(R"({"a":[true],"b":1})"));
  EXPECT_EQ(got->worker_version, "fake-worker 1.0.0") << "passed through";
  EXPECT_EQ(got->node_kinds, (Names{"image.generate", "text.prompt"}));
  // The description is asked for first and the catalogue second, once each.
  const std::vector<Names> want_runs = {{"graph", "worker", "probe", "--json"}, {"graph", "catalog", "--json"}};
  EXPECT_EQ(f.runs(), want_runs);
}

TEST_F(WorkerProbe, OnlyTheDescriptionDecidesWhetherThereIsAWorker) {
  const std::string good = R"({"args":["graph","worker","probe","--json"],"graph_probe":{}})";
  struct Case {
    std::string name;
    std::string rules;
    bool present;
    bool catalog;
  };
  // Without a valid description there is no worker, even if the catalogue is fine. A bad catalogue
  // only leaves its own field empty. The output must be exactly one JSON value, so "{} {}" counts
  // as no catalogue although its first value parses.
  const std::vector<Case> cases = {
      {"description and catalogue", "[" + good + R"(,{"args":["graph","catalog"],"stdout":"[1,2]"}])", true, true},
      {"catalogue failing", "[" + good + R"(,{"args":["graph","catalog"],"stdout":"[1]","exit":1}])", true, false},
      {"catalogue with two values", "[" + good + R"(,{"args":["graph","catalog"],"stdout":"{} {}"}])", true, false},
      {"catalogue with trailing text", "[" + good + R"(,{"args":["graph","catalog"],"stdout":"{} ok"}])", true, false},
      {"a required field missing",
       R"([{"args":["graph","worker","probe"],"graph_probe":{"worker_version":null}},{"args":["graph","catalog"],"stdout":"{}"}])",
       false, false},
      {"a wrong type", R"([{"args":["graph","worker","probe"],"graph_probe":{"memory_bytes":"lots"}}])", false, false},
      {"not JSON", R"([{"args":["graph","worker","probe"],"stdout":"worker ready"}])", false, false},
      {"the description failing", R"([{"args":["graph","worker","probe"],"graph_probe":{},"exit":2}])", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.rules);
    const auto got = probed();
    EXPECT_EQ(got.has_value(), c.present);
    // The catalogue column means something only when a worker was found; for the other rows it is
    // not read.
    if (got) {
      EXPECT_EQ(got->catalog.has_value(), c.catalog);
    }
  }
}

TEST_F(WorkerProbe, AMissingRuntimeGivesNoWorker) {
  auto got = node_test::run_async(probe(runtime::Runtime::pinned(dir_ / "no-ostrel"), cache()));
  // A program that cannot be started is an ordinary answer: the run succeeds and the optional
  // inside it is empty.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace node_lib::graph
