// The device identifier: reused when saved, regenerated when missing or blank, never stored without
// a configuration directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/device_id.hpp"
#include "core/node_files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace node_lib;
using node_test::read_text;
using node_test::write_text;
namespace fs = std::filesystem;

TEST(DeviceId, NewIdentifierForm) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point at;
    const char* id;
  };
  // The suffix is the time since the epoch in nanoseconds, as lower-case hexadecimal without
  // leading zeros: 0x10 gives "10". A time before the epoch, here -5, gives 0 and does not wrap
  // round to a huge number.
  const Case cases[] = {
      {system_clock::time_point(nanoseconds(0x1a2b3c4d5e6f)), "node-mac-1a2b3c4d5e6f"},
      {system_clock::time_point(nanoseconds(0)), "node-mac-0"},
      {system_clock::time_point(nanoseconds(-5)), "node-mac-0"},
      {system_clock::time_point(nanoseconds(0x10)), "node-mac-10"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::new_device_id("mac", c.at), c.id);
}

// The time part can't be known in advance, so the tests below check the form only. `rfind(prefix,
// 0)` can match at index 0 alone, which makes it a starts-with test, and the size check ensures
// that `hex[0]` exists further down.
bool is_generated(const std::string& id) {
  const std::string prefix = "node-" + lib::host_name() + "-";
  if (id.rfind(prefix, 0) != 0 || id.size() == prefix.size()) return false;
  const std::string hex = id.substr(prefix.size());
  // A leading zero is refused, so "node-<host>-0", the form for a clock at or before the epoch,
  // does not pass.
  return hex.find_first_not_of("0123456789abcdef") == std::string::npos && hex[0] != '0';
}

class DeviceIdFile : public node_test::TempDirTest {};

TEST_F(DeviceIdFile, SavedIdentifierIsReusedTrimmedAndLeftAlone) {
  write_text(dir_ / "device-id", "  node-kept-42 \n");
  const node_files::NodeFiles dirs(platform::ConfigDir::at(dir_.path()));
  EXPECT_EQ(lib::load_or_create_device_id(dirs), "node-kept-42");
  // The second call would show a different result if the first had rewritten or replaced the file.
  EXPECT_EQ(lib::load_or_create_device_id(dirs), "node-kept-42");
  EXPECT_EQ(read_text(dir_ / "device-id"), "  node-kept-42 \n");
}

TEST_F(DeviceIdFile, MissingBlankOrUnreadableFilesGetANewSavedIdentifier) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
  };
  // U+3000 is the ideographic space, so blank means more than ASCII white space. The bytes 0xff
  // and 0xfe cannot occur in UTF-8.
  const Case cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"white space only", " \t\r\n\u3000"},
      {"not UTF-8", "node-\xff\xfe"},
  };
  for (const Case& c : cases) {
    // Each case has a directory of its own, so an identifier saved by one row cannot be reused by
    // the next.
    const fs::path dir = dir_ / c.name / "nested";  // parents are created too
    if (c.content != nullptr) {
      fs::create_directories(dir);
      write_text(dir / "device-id", c.content);
    }
    const node_files::NodeFiles dirs(platform::ConfigDir::at(dir));
    const std::string id = lib::load_or_create_device_id(dirs);
    EXPECT_TRUE(is_generated(id)) << c.name << ": " << id;
    EXPECT_EQ(read_text(dir / "device-id"), id) << c.name;  // no line end
    // The same identifier again means that it was read back, as a fresh one would carry a later
    // time.
    EXPECT_EQ(lib::load_or_create_device_id(dirs), id) << c.name;
  }
}

TEST_F(DeviceIdFile, WithoutAConfigurationDirectoryNothingIsStored) {
  const node_files::NodeFiles none(platform::ConfigDir([] { return Result<fs::path>(Error("no home directory")); }));
  // Without a directory the identifier has no time part. That keeps it equal from call to call
  // although nothing can be saved.
  const std::string expected = "node-" + lib::host_name();
  EXPECT_EQ(lib::load_or_create_device_id(none), expected);
  EXPECT_EQ(lib::load_or_create_device_id(none), expected);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DeviceIdFile, AnUnwritableDirectoryStillGivesAnIdentifier) {
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the test runs with.
  write_text(dir_ / "file", "x");
  const node_files::NodeFiles dirs(platform::ConfigDir::at(dir_ / "file" / "below"));
  EXPECT_TRUE(is_generated(lib::load_or_create_device_id(dirs)));
}

// A directory where the file belongs reads as nothing saved (a stream would throw on it).
TEST_F(DeviceIdFile, ADirectoryInTheFilesPlaceStillGivesAnIdentifier) {
  fs::create_directories(dir_ / "device-id");
  const node_files::NodeFiles dirs(platform::ConfigDir::at(dir_.path()));
  EXPECT_TRUE(is_generated(lib::load_or_create_device_id(dirs)));
}

}  // namespace
