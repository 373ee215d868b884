// A fresh directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace node_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Removes a test's directory, making what a test left read-only writable first.
void remove_test_dir(const std::filesystem::path& dir);

// Test file helpers; they fail the test on I/O errors.
void write_text(const std::filesystem::path& p, std::string_view text);
std::string read_text(const std::filesystem::path& p);

// Path of a program built under tests/fakes/programs.
std::filesystem::path fake_program(std::string_view name);

}  // namespace node_test
