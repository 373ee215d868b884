// Settings: load fallbacks, normalisation, validation, the exact file, private atomic saves, the
// commands, and removal of the legacy executor state. Every test uses its own directory.
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/node_files.hpp"
#include "support/json_value.hpp"
#include "testing/bind_mount.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Config : public node_test::TempDirTest {
 protected:
  fs::path conf_dir() const { return dir_ / "conf" / "com.ostrel.node"; }
  node_files::NodeFiles dirs() const { return node_files::NodeFiles(platform::ConfigDir::at(conf_dir())); }
  fs::path file() const { return conf_dir() / "node-config.json"; }
  void write_file(std::string_view text) const {
    fs::create_directories(conf_dir());
    node_test::write_text(file(), text);
  }
};

const node_files::NodeFiles no_dir(
    platform::ConfigDir([]() -> Result<fs::path> { return make_error("no configuration directory here"); }));

TEST_F(Config, DefaultRecord) {
  const config::NodePreferences d;
  EXPECT_EQ(d.schema, "ostrel.node.config.v1");
  EXPECT_EQ(d.relay_url, config::default_relay_url());
  EXPECT_EQ(config::default_relay_url(), "wss://relay.ostrel.example/agent");
  EXPECT_TRUE(d.device_name.empty() && d.models.empty() && d.installed_models.empty());
  EXPECT_FALSE(d.launch_at_login);
  // The built-in endpoint is already normalised and valid.
  config::NodePreferences n = d;
  config::normalize(n);
  EXPECT_EQ(n, d);
  EXPECT_TRUE(config::validate_url(d.relay_url, {"ws", "wss"}, "Relay").ok());
}

TEST_F(Config, LoadFallsBackToDefaultsAndLeavesTheFileAlone) {
  const std::vector<std::string> bad_files = {
      "",
      "{",
      "not json",
      R"({"schema":"ostrel.node.config.v1"} trailing)",
      R"({"schema":"ostrel.node.config.v2","deviceName":"x"})",
      R"({"schema":"Ostrel.node.config.v1","deviceName":"x"})",
      R"({"schema":" ostrel.node.config.v1","deviceName":"x"})",
      R"({"schema":null})",
      R"({"models":null})",
      R"({"models":["a",1]})",
      R"({"launchAtLogin":"true"})",
      R"({"relayUrl":5})",
      R"({"deviceName":"a","deviceName":"b"})",
      R"(["ostrel.node.config.v1","wss://x/agent","",[],[],false])",
      R"("text")",
  };
  for (const std::string& text : bad_files) {
    write_file(text);
    EXPECT_EQ(config::load_preferences(dirs()), config::NodePreferences()) << text;
    EXPECT_EQ(node_test::read_text(file()), text);
  }
  fs::remove(file());
  EXPECT_EQ(config::load_preferences(dirs()), config::NodePreferences());  // no file
  EXPECT_EQ(config::load_preferences(no_dir), config::NodePreferences());  // no directory
  fs::create_directories(file());
  EXPECT_EQ(config::load_preferences(dirs()), config::NodePreferences());  // unreadable: a directory
  EXPECT_FALSE(fs::exists(dir_ / "conf" / "com.ostrel.node" / "node-config.json" / "x"));
}

// Such a file is read as the defaults, but the save that replaces it does not lose its text: a copy
// beside it keeps the bytes and the mode, and one line on standard error says where and why. Once
// replaced the file reads, so a second save makes no second copy. A file of a foreign schema reads
// and is replaced as before.
TEST_F(Config, ASaveOverAFileThatDoesNotReadKeepsItsTextInACopy) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;  // part of the reason the line gives
  };
  const Case cases[] = {
      {"not JSON", R"({"relayUrl":"wss://mine.example/agent","deviceName":"Studio",)", "EOF while parsing"},
      {"a wrong type", R"({"relayUrl":"wss://mine.example/agent","launchAtLogin":"yes"})", "invalid type"},
      {"empty", "", "EOF while parsing"},
  };
  const auto copies = [this] {
    std::vector<std::string> out;
    for (const std::string& name : entries(conf_dir())) {
      if (name.starts_with("node-config.json.unreadable-")) out.push_back(name);
    }
    return out;
  };
  config::NodePreferences record;
  record.device_name = "Defaults";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(conf_dir());
    write_file(c.text);
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(config::save_preferences(dirs(), record));
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> kept = copies();
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(entries(conf_dir()));
    const fs::path copy = conf_dir() / kept[0];
    EXPECT_EQ(node_test::read_text(copy), c.text);
    EXPECT_EQ(mode_of(copy), 0640u);
    EXPECT_EQ(config::load_preferences(dirs()).device_name, "Defaults");
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(copy.string()), std::string::npos) << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(config::save_preferences(dirs(), record));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(copies(), kept);
  }

  fs::remove_all(conf_dir());
  write_file(R"({"schema":"ostrel.node.config.v2","deviceName":"x"})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(config::save_preferences(dirs(), record));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(config::load_preferences(dirs()).device_name, "Defaults");
}

TEST_F(Config, LoadNormalisesWithoutValidating) {
  write_file(R"({"relayUrl":" https://relay.test/agent// ","deviceName":"\u3000Studio ","models":["b "," a","","a"],
                "installedModels":["z","y","z"],"launchAtLogin":true,"unknown":{"any":[1]}})");
  const config::NodePreferences p = config::load_preferences(dirs());
  EXPECT_EQ(p.schema, "ostrel.node.config.v1");  // absent: the default, which is accepted
  EXPECT_EQ(p.relay_url, "https://relay.test/agent");
  EXPECT_EQ(p.device_name, "Studio");
  EXPECT_EQ(p.models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.installed_models, (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(p.launch_at_login);
}

TEST_F(Config, NormaliseRules) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> urls = {
      {"wss://r.test/agent", "wss://r.test/agent"},
      {"  wss://r.test/agent//\n", "wss://r.test/agent"},
      {"\xc2\xa0wss://r.test/\xe2\x80\x83", "wss://r.test"},
      {"///", ""},
      {" / ", ""},
      {"wss://r.test/ /", "wss://r.test/ "},  // trimming comes first, then the slashes
  };
  for (const Case& c : urls) {
    config::NodePreferences p;
    p.relay_url = c.url;
    config::normalize(p);
    EXPECT_EQ(p.relay_url, c.want) << c.url;
  }
  EXPECT_EQ(config::clean_model_list({" b", "a", "", "b ", "a", "  ", "B", "\xc3\xa9"}),
            (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

TEST_F(Config, UrlValidation) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"wss://relay.test/agent", true}, {"ws://127.0.0.1:8080/agent", true}, {"wss://", true},
      {"", false}, {"relay.test/agent", false}, {"https://relay.test", false}, {"http://relay.test", false},
      {"WSS://relay.test", false}, {" wss://relay.test", false}, {"wss:/relay.test", false},
  };
  for (const Case& c : cases) {
    Status s = config::validate_url(c.url, {"ws", "wss"}, "Relay");
    EXPECT_EQ(s.ok(), c.ok) << c.url;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), "Relay URL must use ws or wss");
    }
  }
  EXPECT_EQ(config::validate_url("ftp://x", {"http", "https", "ws"}, "Account").error().message(),
            "Account URL must use http or https or ws");
}

TEST_F(Config, SavedFileIsPrettyAndByteExact) {
  config::NodePreferences p;
  p.schema = "something else";
  p.relay_url = "  wss://relay.test/agent// ";
  p.device_name = " Studio \"A\" ";
  p.models = {" b", "a", "", "b ", "a"};
  p.launch_at_login = true;
  Result<config::NodePreferences> saved = config::save_preferences(dirs(), p);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->schema, "ostrel.node.config.v1");
  EXPECT_EQ(saved->relay_url, "wss://relay.test/agent");
  EXPECT_EQ(saved->models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(node_test::read_text(file()),
            "{\n"
            "  \"schema\": \"ostrel.node.config.v1\",\n"
            "  \"relayUrl\": \"wss://relay.test/agent\",\n"
            "  \"deviceName\": \"Studio \\\"A\\\"\",\n"
            "  \"models\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"installedModels\": [],\n"
            "  \"launchAtLogin\": true\n"
            "}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(config::load_preferences(dirs()), *saved);
  EXPECT_EQ(entries(conf_dir()), std::vector<std::string>{"node-config.json"});
}

TEST_F(Config, SaveRefusesBadRelayUrlsBeforeTouchingAnything) {
  for (const char* url : {"", "https://relay.test/agent", "WSS://relay.test/agent", "//"}) {
    config::NodePreferences p;
    p.relay_url = url;
    Result<config::NodePreferences> saved = config::save_preferences(dirs(), p);
    ASSERT_FALSE(saved.ok()) << url;
    EXPECT_EQ(saved.error().message(), "Relay URL must use ws or wss");
    // Validation comes before the directory is resolved.
    EXPECT_EQ(config::save_preferences(no_dir, p).error().message(), "Relay URL must use ws or wss");
  }
  EXPECT_FALSE(fs::exists(conf_dir()));
  EXPECT_EQ(config::save_preferences(no_dir, config::NodePreferences()).error().message(),
            "no configuration directory here");
}

TEST_F(Config, HandEditedHttpsUrlLoadsButDoesNotSave) {
  write_file(R"({"relayUrl":"https://relay.test/agent"})");
  const config::NodePreferences p = config::load_preferences(dirs());
  EXPECT_EQ(p.relay_url, "https://relay.test/agent");
  EXPECT_EQ(config::save_preferences(dirs(), p).error().message(), "Relay URL must use ws or wss");
  EXPECT_EQ(node_test::read_text(file()), R"({"relayUrl":"https://relay.test/agent"})");
}

TEST_F(Config, SaveOverAnOpenFileMakesItPrivate) {
  write_file("{}");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(config::save_preferences(dirs(), config::NodePreferences()).ok());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(entries(conf_dir()), std::vector<std::string>{"node-config.json"});
}

TEST_F(Config, FailedRenameLeavesNoTemporaryFile) {
  // A directory in place of the file: the temporary file is written, the rename fails.
  fs::create_directories(file() / "keep");
  Result<config::NodePreferences> saved = config::save_preferences(dirs(), config::NodePreferences());
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message().find("rename"), std::string::npos) << saved.error().message();
  EXPECT_EQ(entries(conf_dir()), std::vector<std::string>{"node-config.json"});
  EXPECT_TRUE(fs::exists(file() / "keep"));
}

TEST_F(Config, AtomicWritePrivateCreatesParentsAndReplaces) {
  const fs::path target = dir_ / "a" / "b" / "node-config.json";
  ASSERT_TRUE(config::atomic_write_private(target, "one").ok());
  ASSERT_TRUE(config::atomic_write_private(target, "two").ok());
  EXPECT_EQ(node_test::read_text(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"node-config.json"});
  EXPECT_FALSE(config::atomic_write_private(dir_ / "a" / "b" / "node-config.json" / "x", "y").ok());
}

TEST_F(Config, Commands) {
  EXPECT_EQ(config::load_node_config(dirs()),
            R"({"schema":"ostrel.node.config.v1","relayUrl":"wss://relay.ostrel.example/agent","deviceName":"",)"
            R"("models":[],"installedModels":[],"launchAtLogin":false})");

  // The page's "config" argument is read by the same rules as the file.
  Result<json::Document> arg = json::parse(
      R"({"launchAtLogin":true,"models":["m2","m1"," m1"],"relayUrl":"ws://127.0.0.1:9/agent/","deviceName":" Desk"})");
  ASSERT_TRUE(arg.ok());
  config::NodePreferences given;
  ASSERT_FALSE(config::read_preferences(arg->root(), given).has_value());
  Result<std::string> saved = config::save_node_config(dirs(), given);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  const std::string cleaned =
      R"({"schema":"ostrel.node.config.v1","relayUrl":"ws://127.0.0.1:9/agent","deviceName":"Desk",)"
      R"("models":["m1","m2"],"installedModels":[],"launchAtLogin":true})";
  EXPECT_EQ(*saved, cleaned);
  EXPECT_EQ(config::load_node_config(dirs()), cleaned);

  config::NodePreferences bad;
  bad.relay_url = "http://x";
  EXPECT_EQ(config::save_node_config(dirs(), bad).error().message(), "Relay URL must use ws or wss");
  EXPECT_EQ(config::load_node_config(dirs()), cleaned);

  Result<json::Document> wrong = json::parse(R"({"models":null})");
  config::NodePreferences out;
  EXPECT_EQ(config::read_preferences(wrong->root(), out)->message, "invalid type: null, expected a sequence");
  Result<json::Document> not_object = json::parse("[]");
  EXPECT_EQ(config::read_preferences(not_object->root(), out)->message,
            "invalid type: sequence, expected struct NodePreferences");
}

TEST_F(Config, LegacyStateRemoval) {
  const fs::path credentials = conf_dir() / "fablet-executor-credentials.json";
  const fs::path runtime = conf_dir() / "runtime";

  // Nothing there (not even the directory): success, nothing changes.
  EXPECT_TRUE(config::remove_legacy_direct_executor_state(dirs()).ok());
  EXPECT_FALSE(fs::exists(conf_dir()));

  // Both present: both go, the rest stays.
  fs::create_directories(runtime / "bin" / "deep");
  node_test::write_text(runtime / "bin" / "deep" / "x", "x");
  node_test::write_text(credentials, "{}");
  node_test::write_text(conf_dir() / "node-config.json", "{}");
  ASSERT_TRUE(config::remove_legacy_direct_executor_state(dirs()).ok());
  EXPECT_EQ(entries(conf_dir()), std::vector<std::string>{"node-config.json"});

  // Entries of the other kind are left alone.
  fs::create_directories(credentials / "inside");
  node_test::write_text(runtime, "a file named runtime");
  ASSERT_TRUE(config::remove_legacy_direct_executor_state(dirs()).ok());
  EXPECT_TRUE(fs::is_directory(credentials / "inside"));
  EXPECT_TRUE(fs::is_regular_file(runtime));
  fs::remove_all(credentials);
  fs::remove(runtime);

  // A "runtime" link to a directory elsewhere removes the link, never what it points to.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  node_test::write_text(elsewhere / "keep", "k");
  fs::create_directory_symlink(elsewhere, runtime);
  ASSERT_TRUE(config::remove_legacy_direct_executor_state(dirs()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime)));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));

  // The resolver's failure is returned as it is.
  EXPECT_EQ(config::remove_legacy_direct_executor_state(no_dir).error().message(),
            "no configuration directory here");
}

// Another file system mounted inside the legacy directory is not the node's: it stays, and the
// removal reports what it left.
TEST_F(Config, LegacyRemovalLeavesAMountInsideIt) {
  node_test::BindMounts mounts(dir_.path());
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  node_test::write_text(data / "user.txt", "user's");
  const fs::path point = conf_dir() / "runtime" / "models" / "mnt";
  fs::create_directories(point);
  node_test::write_text(conf_dir() / "runtime" / "old", "legacy");
  if (!mounts.mount(data, point)) GTEST_SKIP() << "bind mounts need root";
  ::testing::internal::CaptureStderr();
  const Status removed = config::remove_legacy_direct_executor_state(dirs());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().message().find(point.string()), std::string::npos) << removed.error().message();
  EXPECT_EQ(node_test::read_text(data / "user.txt"), "user's");
  EXPECT_FALSE(fs::exists(conf_dir() / "runtime" / "old"));
}

TEST_F(Config, LegacyRemovalFailureIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::create_directories(conf_dir());
  node_test::write_text(conf_dir() / "fablet-executor-credentials.json", "{}");
  fs::create_directories(conf_dir() / "runtime");
  fs::permissions(conf_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  Status s = config::remove_legacy_direct_executor_state(dirs());
  fs::permissions(conf_dir(), fs::perms::owner_all);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("fablet-executor-credentials.json"), std::string::npos);
  EXPECT_TRUE(fs::exists(conf_dir() / "runtime"));  // the first failure stops the removal
}

}  // namespace
}  // namespace node_lib
