#include "support/whole_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace node_lib {
namespace {

namespace fs = std::filesystem;

class WholeFile : public node_test::TempDirTest {};

TEST_F(WholeFile, BytesOrTheSystemsTextNeverAnException) {
  { std::ofstream(dir_ / "five", std::ios::binary).write("12\0" "45", 5); }
  fs::create_directories(dir_ / "a directory");
  struct Case {
    const char* name;
    fs::path path;
    std::size_t limit;
    std::optional<std::string> bytes;  // none: `error`
    std::string error;
  };
  const Case cases[] = {
      {"a file, no limit", dir_ / "five", static_cast<std::size_t>(-1), std::string("12\0" "45", 5), ""},
      {"a file at its limit", dir_ / "five", 5, std::string("12\0" "45", 5), ""},
      {"a file past its limit", dir_ / "five", 4, std::nullopt, "file is larger than 4 bytes"},
      {"missing", dir_ / "missing", 100, std::nullopt, "No such file or directory"},
      {"a directory", dir_ / "a directory", 100, std::nullopt, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<std::string>> answer;
    ASSERT_NO_THROW(answer.emplace(read_whole_file(c.path, c.limit)));
    const Result<std::string>& read = *answer;
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace node_lib
