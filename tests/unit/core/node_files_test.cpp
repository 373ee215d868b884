// The configuration directory's files: named in the directory resolved once, or the resolver's text.
#include "core/node_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace node_lib;
namespace fs = std::filesystem;
using node_files::NodeFiles;

// One accessor with the path it must give, so both tests below can run the same rows against
// differently built NodeFiles values.
struct Case {
  const char* name;
  std::function<Result<fs::path>(const NodeFiles&)> file;
  std::string want;
};

// Built on the first call and then shared by reference. The lambdas capture nothing, so a row can
// be used with any NodeFiles.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"settings", [](const NodeFiles& f) { return f.settings(); }, "/conf/dir/node-config.json"},
      {"sign-in", [](const NodeFiles& f) { return f.sign_in(); }, "/conf/dir/auth.json"},
      {"device identifier", [](const NodeFiles& f) { return f.device_id(); }, "/conf/dir/device-id"},
      {"directory", [](const NodeFiles& f) { return f.dir(); }, "/conf/dir"},
  };
  return all;
}

TEST(NodeFiles, NamesTheThreeFilesInTheDirectory) {
  const NodeFiles files(platform::ConfigDir::at("/conf/dir"));
  for (const Case& c : cases()) {
    const Result<fs::path> got = c.file(files);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->string(), c.want) << c.name;
  }
}

TEST(NodeFiles, ResolvesOnceAndKeepsTheResolversText) {
  struct Resolves {
    int count = 0;
    bool fail = false;
  };
  // The resolver lambda captures this pointer by value, so a copy of the lambda still counts into,
  // and reads its failure flag from, the object the test holds.
  auto seen = std::make_shared<Resolves>();
  const platform::ConfigDir counted([seen]() -> Result<fs::path> {
    ++seen->count;
    if (seen->fail) return make_error("no configuration directory: neither XDG_CONFIG_HOME nor a home directory is set");
    return fs::path("/conf/dir");
  });

  // Construction runs the resolver, while fail is still false, so the success is what this value
  // keeps.
  const NodeFiles files(counted);
  seen->fail = true;  // a later failure does not reach the value already made
  for (const Case& c : cases()) EXPECT_EQ(c.file(files)->string(), c.want) << c.name;
  // A copy carries the resolved directory with it: the count is still 1 after the four reads above
  // and this one.
  const NodeFiles copy = files;
  EXPECT_EQ(copy.sign_in()->string(), "/conf/dir/auth.json");
  EXPECT_EQ(seen->count, 1);

  // The same ConfigDir asked again runs its resolver again, as the count of 2 shows, so the
  // keeping is done by NodeFiles. With fail now set, this value holds the error.
  const NodeFiles failed(counted);
  EXPECT_EQ(seen->count, 2);
  for (const Case& c : cases()) {
    const Result<fs::path> got = c.file(failed);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(),
              "no configuration directory: neither XDG_CONFIG_HOME nor a home directory is set")
        << c.name;
  }
  // Four failed reads did not retry the resolver; each returned the kept text.
  EXPECT_EQ(seen->count, 2);
}

}  // namespace
