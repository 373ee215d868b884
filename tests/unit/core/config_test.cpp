// Settings: load fallbacks, normalisation, validation, the exact file, private atomic saves, the
// commands, and removal of the legacy executor state. Every test uses its own directory.
#include "core/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/node_files.hpp"
#include "fakes/recording_events.hpp"
#include "support/json_value.hpp"
#include "testing/bind_mount.hpp"
#include "testing/own_process.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib {
namespace {

namespace fs = std::filesystem;

// Follows a symbolic link, since it calls stat and not lstat, and keeps only the nine permission
// bits, so the file type never enters the comparison. A failed stat is reported as a test failure
// and the function still returns.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Sorted because directory_iterator gives no fixed order. The tests compare the whole listing, so
// a leftover temporary file or an unexpected set-aside name fails them as surely as a missing file
// does.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The fixture only names paths under the test's own directory. The configuration directory does
// not exist until write_file, a test or the code under test creates it, and several tests rely on
// that to show that nothing was touched.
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

// A resolver that fails every time with a known message. Passing it shows whether an operation got
// as far as resolving the directory, and that the resolver's error comes through unaltered.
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
  // Each text breaks one rule: syntax, bytes after the object, an exact schema match (neither case
  // nor a leading space is forgiven), the type of a field, a repeated key, or an object at the
  // root. A null schema is refused although an absent one is accepted, as
  // LoadNormalisesWithoutValidating shows.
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
    // The whole record must equal the defaults. Nothing is salvaged from a refused file: the
    // device name "x" beside a wrong schema is dropped too.
    EXPECT_EQ(config::load_preferences(dirs()), config::NodePreferences()) << text;
    EXPECT_EQ(node_test::read_text(file()), text);
  }
  // The file has to go first, since create_directories below makes a directory at this same path
  // and could not do so over a regular file.
  fs::remove(file());
  EXPECT_EQ(config::load_preferences(dirs()), config::NodePreferences());  // no file
  EXPECT_EQ(config::load_preferences(no_dir), config::NodePreferences());  // no directory
  fs::create_directories(file());
  EXPECT_EQ(config::load_preferences(dirs()), config::NodePreferences());  // unreadable: a directory
  EXPECT_FALSE(fs::exists(dir_ / "conf" / "com.ostrel.node" / "node-config.json" / "x"));
}

// Sets or clears the immutable attribute of `path` (root only, and where the file system keeps it).
bool set_immutable(const fs::path& path, bool on) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe. A read-only
  // descriptor is enough for the two flag requests.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read, one bit is changed and the result is written back, so other
  // attributes survive. If the read fails the write is skipped, as it would otherwise store flags
  // built from the initial zero.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// The entries of `dir` other than the settings file whose names are "node-config.json.<tag>-" and a
// UTC time ("20261217T193000Z").
std::vector<std::string> set_aside(const fs::path& dir, const std::string& tag) {
  // The tag goes into the pattern unescaped, which works because the tags used here hold only
  // letters and hyphens. regex_match needs the whole name to fit, so
  // "node-config.json.unreadable-20261217T193000Z" matches for the tag "unreadable" and the same
  // name with a suffix does not.
  const std::regex name("node-config\\.json\\." + tag + "-[0-9]{8}T[0-9]{6}Z");
  std::vector<std::string> out;
  for (const std::string& entry : entries(dir)) {
    if (std::regex_match(entry, name)) out.push_back(entry);
  }
  return out;
}

// Such a file is read as the defaults, but the save that replaces it does not lose it: it is first
// renamed beside it, to a name that says why, and that is said once on standard error and once as a
// "node:log" warning. Once replaced the file loads, so a second save sets nothing aside.
TEST_F(Config, ASaveSetsAsideAFileThatDoesNotLoadUnderANameThatSaysWhyAndSaysSoOnce) {
  // A record that would load if it could be reached. The cases that use it therefore fail because
  // of the permission or the directory at the path, not because of the content.
  const std::string mine = R"({"relayUrl":"wss://mine.example/agent","deviceName":"Studio","models":["m"]})";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // puts the oddity at the settings file's path
    const char* tag;
    const char* why;  // the reason the line gives
    std::function<void(const fs::path&)> kept;  // checks what the set-aside name holds
    bool needs_non_root = false;
  };
  // Mode 0640 is chosen to differ from the 0600 of a saved file, so same_text can tell that the
  // original file was moved with its mode intact. The inner lambda copies the text because it
  // outlives this call's parameter.
  const auto text = [](std::string t) {
    return [t](const fs::path& at) {
      node_test::write_text(at, t);
      fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, fs::perm_options::replace);
    };
  };
  const auto same_text = [](std::string t) {
    return [t](const fs::path& aside) {
      EXPECT_EQ(node_test::read_text(aside), t);
      EXPECT_EQ(mode_of(aside), 0640u);
    };
  };
  const std::string v2 = R"({"schema":"ostrel.node.config.v2","relayUrl":"wss://mine.example/agent","deviceName":"Studio"})";
  // The column in the expected message is this text's length: it ends at the comma, character 61,
  // where a further key should follow. Editing the address or the name moves that number.
  const std::string cut = R"({"relayUrl":"wss://mine.example/agent","deviceName":"Studio",)";
  // Here the reader stops at the closing quote of "yes", which is character 60, one before the
  // final brace. The expected message depends on that count.
  const std::string typed = R"({"relayUrl":"wss://mine.example/agent","launchAtLogin":"yes"})";
  const Case cases[] = {
      {"another schema", text(v2), "other-schema", R"(is of another schema ("ostrel.node.config.v2"))", same_text(v2)},
      {"not JSON", text(cut), "unreadable", "did not read (EOF while parsing an object at line 1 column 61)", same_text(cut)},
      {"a wrong type", text(typed), "unreadable", R"(did not read (invalid type: string "yes", expected a boolean at line 1 column 60))", same_text(typed)},
      {"empty", text(""), "unreadable", "did not read (EOF while parsing a value at line 1 column 0)", same_text("")},
      {"larger than 16 MiB",
       [](const fs::path& at) {
         // Grows a one-byte file to 16,777,217 bytes, one past 16 MiB, without writing them out.
         // The text is not valid JSON either, so the expected reason also shows that the size is
         // what gets reported, not a parse error.
         node_test::write_text(at, "{");
         fs::resize_file(at, (16u << 20) + 1);
       },
       "unreadable", "did not read (it is larger than 16 MiB)",
       [](const fs::path& aside) { EXPECT_EQ(fs::file_size(aside), (16u << 20) + 1); }},
      {"no read permission",
       [&](const fs::path& at) {
         node_test::write_text(at, mine);
         fs::permissions(at, fs::perms::none, fs::perm_options::replace);
       },
       "cannot-read", "could not be opened (Permission denied)",
       [&](const fs::path& aside) {
         // The rename keeps the mode, so the set-aside file still has no permissions and must be
         // made readable before its content can be compared.
         fs::permissions(aside, fs::perms::owner_read, fs::perm_options::replace);
         EXPECT_EQ(node_test::read_text(aside), mine);
       },
       true},
      {"a link that loops", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }, "cannot-read",
       "could not be opened (Too many levels of symbolic links)",
       [](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), "node-config.json"); }},
      {"a link to nothing", [](const fs::path& at) { fs::create_symlink("gone.json", at); }, "cannot-read",
       "is a symbolic link to nothing", [](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), "gone.json"); }},
      {"a directory",
       [&](const fs::path& at) {
         fs::create_directories(at);
         node_test::write_text(at / "inside.json", mine);
       },
       "directory", "is a directory", [&](const fs::path& aside) { EXPECT_EQ(node_test::read_text(aside / "inside.json"), mine); }},
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not-a-file",
       "is not a regular file", [](const fs::path& aside) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside))); }},
  };
  // The built-in device name is empty, so reading "Defaults" back proves that the saved file was
  // loaded and that the load did not fall back.
  config::NodePreferences record;
  record.device_name = "Defaults";
  // Runs one case from an empty directory: make the oddity, load, save, inspect the set-aside
  // entry and both messages, then save again. Clearing the directory first matters because the
  // cases share one path and exactly one set-aside name is expected.
  const auto check = [&](const Case& c) {
    fs::remove_all(conf_dir());
    fs::create_directories(conf_dir());
    c.make(file());
    EXPECT_EQ(config::load_preferences(dirs()), config::NodePreferences());  // loading is unchanged
    node_test::RecordingEvents events;
    ::testing::internal::CaptureStderr();
    Result<config::NodePreferences> saved = config::save_preferences(dirs(), record, &events);
    // The capture is ended before any early return. GoogleTest allows one stderr capture at a
    // time, so leaving it open would abort the next case when it starts its own.
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (!saved) {
      ADD_FAILURE() << saved.error().message();
      return;
    }
    const std::vector<std::string> aside = set_aside(conf_dir(), c.tag);
    // Stops here unless there is exactly one match, because the checks below index aside[0].
    if (aside.size() != 1) {
      ADD_FAILURE() << "set aside: " << ::testing::PrintToString(entries(conf_dir())) << "; said: " << said;
      return;
    }
    // Two entries and no more: the new file and the old one under its new name, with no temporary
    // file left. The plain name sorts first because it is a prefix of the other.
    EXPECT_EQ(entries(conf_dir()), (std::vector<std::string>{"node-config.json", aside[0]}));
    c.kept(conf_dir() / aside[0]);
    EXPECT_EQ(config::load_preferences(dirs()).device_name, "Defaults");
    // The full sentence is the settings path, the case's reason and the new path. For a directory
    // it reads "the settings file P is a directory; it is set aside as P.directory-" followed by
    // the time.
    const std::string line = "the settings file " + file().string() + " " + c.why + "; it is set aside as " +
                             (conf_dir() / aside[0]).string();
    EXPECT_EQ(said, "ostrel-node: " + line + "\n");
    // nlohmann::json orders object keys by name and dump() without arguments is compact, so
    // "level" comes before "message". It also escapes the quotes that the other-schema reason
    // contains, which plain string joining would not.
    const nlohmann::json warning = {{"level", "warning"}, {"message", line}};
    EXPECT_EQ(events.lines(), std::vector<std::string>{"node:log " + warning.dump()});

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(config::save_preferences(dirs(), record, &events));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The recorder is the one from the first save and still holds its warning, so a count of one
    // means that the second save added none.
    EXPECT_EQ(events.lines().size(), 1u);
    EXPECT_EQ(entries(conf_dir()), (std::vector<std::string>{"node-config.json", aside[0]}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root opens a file whatever its mode: such a case runs as a user who is not root.
    if (c.needs_non_root) {
      node_test::check_as_a_user(dir_.path(), [&] { check(c); });
    } else {
      check(c);
    }
  }
  // No I/O error (EIO) case: this machine cannot make one without a failing device.
}

// A file that cannot be moved aside is not replaced either: the save fails, says why, and leaves no
// temporary file.
TEST_F(Config, ASetAsideThatFailsFailsTheSaveAndReplacesNothing) {
  // Another schema, so the file does not load and the save has to move it aside before writing. A
  // file that loads would not need the step whose failure is tested here.
  const std::string v2 = R"({"schema":"ostrel.node.config.v2","deviceName":"Studio"})";
  struct Case {
    const char* name;
    bool as_root;  // the case can be made only as root, else it runs as a user who is not root
    std::function<bool()> refuse;  // makes renames of the file fail; false: not here
    std::function<void()> undo;
    const char* reason;
  };
  const Case cases[] = {
      {"an immutable file", true, [&] { return set_immutable(file(), true); }, [&] { set_immutable(file(), false); },
       "Operation not permitted"},
      {"a read-only directory", false,
       [&] {
         // Read and execute still let the user list the directory and open the file, but renaming
         // an entry needs write permission on the directory itself.
         fs::permissions(conf_dir(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
         return true;
       },
       [&] { fs::permissions(conf_dir(), fs::perms::owner_all, fs::perm_options::replace); }, "Permission denied"},
  };
  config::NodePreferences record;
  record.device_name = "Defaults";
  const auto check = [&](const Case& c) {
    fs::remove_all(conf_dir());
    write_file(v2);
    if (!c.refuse()) {
      std::printf("[   SKIP   ] %s: this file system does not keep the attribute\n", c.name);
      return;
    }
    node_test::RecordingEvents events;
    ::testing::internal::CaptureStderr();
    Result<config::NodePreferences> saved = config::save_preferences(dirs(), record, &events);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Undone before the first assertion that can return. Otherwise a failure would leave the
    // immutable file or read-only directory behind, and later removal of the directory would fail
    // as well.
    c.undo();
    ASSERT_FALSE(saved);
    // The reason is the system's text for the errno: EPERM for the immutable file, EACCES for the
    // directory without write permission.
    EXPECT_EQ(saved.error().message(), "cannot set aside " + file().string() + ": " + c.reason);
    EXPECT_EQ(node_test::read_text(file()), v2);
    EXPECT_EQ(entries(conf_dir()), std::vector<std::string>{"node-config.json"});
    // Both channels stay silent because nothing was moved, so a line saying that the file is set
    // aside would be untrue. The caller learns of the failure from the returned error alone.
    EXPECT_EQ(said, "");
    EXPECT_TRUE(events.lines().empty()) << ::testing::PrintToString(events.lines());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.as_root) {
      // Root renames in a read-only directory all the same: such a case runs as a user who is not root.
      node_test::check_as_a_user(dir_.path(), [&] { check(c); });
    } else if (::geteuid() != 0) {
      // Prints and goes on, so the read-only case after it still runs. GTEST_SKIP would return
      // from the whole test at this point.
      std::printf("[   SKIP   ] %s: only root can make it\n", c.name);
    } else {
      check(c);
    }
  }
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
  // Names are trimmed, empties dropped, and duplicates merged after trimming, so " b" and "b "
  // become one. The order is by byte: "B" (0x42) precedes "a" (0x61), and the two-byte "é" (from
  // 0xC3) comes last. Case is not folded, so "B" and "b" both stay.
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
  // The message is built from the arguments: the label, then the schemes in the order given,
  // joined by " or ".
  EXPECT_EQ(config::validate_url("ftp://x", {"http", "https", "ws"}, "Account").error().message(),
            "Account URL must use http or https or ws");
}

TEST_F(Config, SavedFileIsPrettyAndByteExact) {
  config::NodePreferences p;
  // The schema given by the caller is not kept: the saved record carries the current one. A record
  // with a foreign schema can therefore be saved, although a file with one cannot be loaded.
  p.schema = "something else";
  p.relay_url = "  wss://relay.test/agent// ";
  p.device_name = " Studio \"A\" ";
  p.models = {" b", "a", "", "b ", "a"};
  p.launch_at_login = true;
  Result<config::NodePreferences> saved = config::save_preferences(dirs(), p, nullptr);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->schema, "ostrel.node.config.v1");
  EXPECT_EQ(saved->relay_url, "wss://relay.test/agent");
  EXPECT_EQ(saved->models, (std::vector<std::string>{"a", "b"}));
  // Pins the layout to the byte: fixed key order, two-space indent, an empty list on one line and
  // no newline at the end. A change in the writer's formatting shows up here.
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
  // The record returned by the save is the normalised one, so it equals what the next load gives.
  // The caller's own p still holds the untrimmed values.
  EXPECT_EQ(config::load_preferences(dirs()), *saved);
  EXPECT_EQ(entries(conf_dir()), std::vector<std::string>{"node-config.json"});
}

TEST_F(Config, SaveRefusesBadRelayUrlsBeforeTouchingAnything) {
  // "//" is refused because it normalises to an empty address, which shows that normalising runs
  // before validation.
  for (const char* url : {"", "https://relay.test/agent", "WSS://relay.test/agent", "//"}) {
    config::NodePreferences p;
    p.relay_url = url;
    Result<config::NodePreferences> saved = config::save_preferences(dirs(), p, nullptr);
    ASSERT_FALSE(saved.ok()) << url;
    EXPECT_EQ(saved.error().message(), "Relay URL must use ws or wss");
    // Validation comes before the directory is resolved.
    EXPECT_EQ(config::save_preferences(no_dir, p, nullptr).error().message(), "Relay URL must use ws or wss");
  }
  EXPECT_FALSE(fs::exists(conf_dir()));
  // The default record passes validation, so this call does reach the resolver and returns its
  // error. With the loop above, that fixes the order: validate first, then resolve.
  EXPECT_EQ(config::save_preferences(no_dir, config::NodePreferences(), nullptr).error().message(),
            "no configuration directory here");
}

TEST_F(Config, HandEditedHttpsUrlLoadsButDoesNotSave) {
  write_file(R"({"relayUrl":"https://relay.test/agent"})");
  const config::NodePreferences p = config::load_preferences(dirs());
  EXPECT_EQ(p.relay_url, "https://relay.test/agent");
  EXPECT_EQ(config::save_preferences(dirs(), p, nullptr).error().message(), "Relay URL must use ws or wss");
  // The refused save neither rewrites the file nor moves it aside, so the hand-edited address
  // remains for the user to correct.
  EXPECT_EQ(node_test::read_text(file()), R"({"relayUrl":"https://relay.test/agent"})");
}

TEST_F(Config, SaveOverAnOpenFileMakesItPrivate) {
  // An empty object loads, with every field at its default, so the save replaces this file without
  // setting it aside. The listing below confirms that, and the mode shows that the old 0644 is not
  // carried over.
  write_file("{}");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(config::save_preferences(dirs(), config::NodePreferences(), nullptr).ok());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(entries(conf_dir()), std::vector<std::string>{"node-config.json"});
}

TEST_F(Config, FailedRenameLeavesNoTemporaryFile) {
  // A directory in place of the file: the temporary file is written, the rename fails.
  fs::create_directories(file() / "keep");
  // Called directly, because save_preferences would first move the directory aside and the rename
  // would then succeed.
  const Status saved = config::atomic_write_private(file(), "{}");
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
  // Here the parent of the target is a regular file, so no directory can be made for it and the
  // write has to fail.
  EXPECT_FALSE(config::atomic_write_private(dir_ / "a" / "b" / "node-config.json" / "x", "y").ok());
}

TEST_F(Config, Commands) {
  // The commands exchange compact JSON on one line, with the same keys in the same order as the
  // indented file.
  EXPECT_EQ(config::load_node_config(dirs()),
            R"({"schema":"ostrel.node.config.v1","relayUrl":"wss://relay.ostrel.example/agent","deviceName":"",)"
            R"("models":[],"installedModels":[],"launchAtLogin":false})");

  // The page's "config" argument is read by the same rules as the file.
  Result<json::Document> arg = json::parse(
      R"({"launchAtLogin":true,"models":["m2","m1"," m1"],"relayUrl":"ws://127.0.0.1:9/agent/","deviceName":" Desk"})");
  ASSERT_TRUE(arg.ok());
  config::NodePreferences given;
  // An empty result means success; otherwise it holds the error and its message. Lists and
  // addresses are cleaned later, by the save, which is why the expected text has one "m1" and no
  // trailing slash.
  ASSERT_FALSE(config::read_preferences(arg->root(), given).has_value());
  Result<std::string> saved = config::save_node_config(dirs(), given, nullptr);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  const std::string cleaned =
      R"({"schema":"ostrel.node.config.v1","relayUrl":"ws://127.0.0.1:9/agent","deviceName":"Desk",)"
      R"("models":["m1","m2"],"installedModels":[],"launchAtLogin":true})";
  EXPECT_EQ(*saved, cleaned);
  EXPECT_EQ(config::load_node_config(dirs()), cleaned);

  config::NodePreferences bad;
  bad.relay_url = "http://x";
  EXPECT_EQ(config::save_node_config(dirs(), bad, nullptr).error().message(), "Relay URL must use ws or wss");
  // A refused save leaves the last good settings in force.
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
  // The kinds are now swapped: a directory under the credentials name and a regular file called
  // "runtime". The removal checks the kind as well as the name, and an entry of the wrong kind is
  // not an error.
  node_test::write_text(runtime, "a file named runtime");
  ASSERT_TRUE(config::remove_legacy_direct_executor_state(dirs()).ok());
  EXPECT_TRUE(fs::is_directory(credentials / "inside"));
  EXPECT_TRUE(fs::is_regular_file(runtime));
  // Both leftovers must go before the next step, which creates a link at the "runtime" path.
  fs::remove_all(credentials);
  fs::remove(runtime);

  // A "runtime" link to a directory elsewhere removes the link, never what it points to.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  node_test::write_text(elsewhere / "keep", "k");
  fs::create_directory_symlink(elsewhere, runtime);
  ASSERT_TRUE(config::remove_legacy_direct_executor_state(dirs()).ok());
  // symlink_status looks at the link itself. A plain exists would follow it, and so would also
  // report false for a link that remained but pointed to nothing.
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
  // The mount comes after the directories and files are in place, since it needs an existing mount
  // point.
  if (!mounts.mount(data, point)) GTEST_SKIP() << "bind mounts need root";
  ::testing::internal::CaptureStderr();
  const Status removed = config::remove_legacy_direct_executor_state(dirs());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().message().find(point.string()), std::string::npos) << removed.error().message();
  // Read through the source directory, the same files that the mount shows. Had the removal
  // descended into the mount, this text would be gone.
  EXPECT_EQ(node_test::read_text(data / "user.txt"), "user's");
  // The mount does not stop the rest of the removal: the ordinary file beside it is still deleted,
  // although the call as a whole returns an error.
  EXPECT_FALSE(fs::exists(conf_dir() / "runtime" / "old"));
}

TEST_F(Config, LegacyRemovalFailureIsReported) {
  // Runs as a user who is not root because root could delete entries from the read-only directory
  // and no failure would occur.
  node_test::check_as_a_user(dir_.path(), [&] {
    fs::create_directories(conf_dir());
    node_test::write_text(conf_dir() / "fablet-executor-credentials.json", "{}");
    fs::create_directories(conf_dir() / "runtime");
    fs::permissions(conf_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    Status s = config::remove_legacy_direct_executor_state(dirs());
    // Write permission is restored before the assertions, so that a failing one does not leave a
    // directory whose contents cannot be removed.
    fs::permissions(conf_dir(), fs::perms::owner_all);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("fablet-executor-credentials.json"), std::string::npos);
    EXPECT_TRUE(fs::exists(conf_dir() / "runtime"));  // the first failure stops the removal
  });
}

}  // namespace
}  // namespace node_lib
