// Opening what a name holds on real files: only a regular file at the name itself is opened, every
// other kind is named without being opened (a pipe never waits), and what is read is what was
// opened, whatever is put at the name afterwards.
#include "platform/files/read_only_file.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace node_lib::platform {
namespace {

namespace fs = std::filesystem;

class ReadOnlyFileTest : public node_test::TempDirTest {};

TEST_F(ReadOnlyFileTest, OnlyARegularFileAtTheNameItselfIsOpened) {
  node_test::write_text(dir_ / "secret", "not for upload");
  // Declared outside the table because the socket's maker stores its descriptor here by reference,
  // and the descriptor is closed after the last case.
  int bound = -1;
  struct Case {
    std::string name;
    // An ASSERT that fails inside a maker returns from the maker alone; the case then goes on and
    // fails on the kind it finds.
    std::function<void(const fs::path&)> make;
    EntryKind kind;
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& p) { node_test::write_text(p, "output"); }, EntryKind::regular},
      {"an empty file", [](const fs::path& p) { node_test::write_text(p, ""); }, EntryKind::regular},
      {"nothing", [](const fs::path&) {}, EntryKind::missing},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(dir_ / "secret", p); }, EntryKind::symlink},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent", p); }, EntryKind::symlink},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, EntryKind::directory},
      {"a named pipe nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       EntryKind::fifo},
      {"a socket",
       [&](const fs::path& p) {
         bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Copies at most one byte less than the field holds; the zeroed address supplies the
         // terminator.
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       EntryKind::socket},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Short names: a socket's path must fit its address.
    const fs::path at = dir_ / ("e" + std::to_string(i));
    c.make(at);
    const NoFollowOpen found = open_regular_no_follow(at);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.file.has_value(), c.kind == EntryKind::regular);
    // Finding another kind of entry, or nothing at all, is an answer and not a failure: the kind
    // carries it and the error stays 0.
    EXPECT_EQ(found.error, 0);
    if (found.file) {
      EXPECT_EQ(found.file->path(), at);
      // For the empty file this expects an empty string, not an error.
      EXPECT_EQ(*found.file->read_up_to(), node_test::read_text(at));
    }
  }
  if (bound >= 0) ::close(bound);
  EXPECT_EQ(open_regular_no_follow("/dev/null").kind, EntryKind::device);
}

TEST_F(ReadOnlyFileTest, WhatIsReadIsWhatWasOpenedWhateverIsPutAtTheNameAfterwards) {
  const fs::path output = dir_ / "out.png";
  node_test::write_text(output, "the generated image");
  node_test::write_text(dir_ / "secret", "the user's key");
  NoFollowOpen found = open_regular_no_follow(output);
  ASSERT_TRUE(found.file);
  // Reads go through a copy of the handle, which must refer to the same opened file.
  const ReadOnlyFile file = *found.file;
  // A process left running swaps a link to another file in, by the atomic rename a swap takes.
  fs::create_symlink(dir_ / "secret", dir_ / "swap");
  // The rename changes only what the name refers to. The first file has lost its name but lives on
  // while it is open, so the open has to come before this step.
  fs::rename(dir_ / "swap", output);
  EXPECT_EQ(*file.read_up_to(), "the generated image");
  EXPECT_EQ(*file.read_up_to(), "the generated image") << "every read starts at the start";
  // Offset 4 skips "the " and nine bytes give "generated"; the whole text is 19 bytes, as size()
  // reports below. Reading at an offset and reading with a limit are both checked after full
  // reads, so a position left at the end would show.
  EXPECT_EQ(*file.read_at(4, 9), "generated");
  EXPECT_EQ(*file.read_up_to(3), "the");
  EXPECT_EQ(*file.size(), 19u);
  // Opening the name again finds the link now there, which shows that the swap took effect and
  // that the reads above didn't go by name.
  EXPECT_EQ(open_regular_no_follow(output).kind, EntryKind::symlink);
}

TEST_F(ReadOnlyFileTest, OpeningByNameFollowsLinksAndNamesTheFileInItsError) {
  node_test::write_text(dir_ / "target", "bytes");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  // Unlike open_regular_no_follow(), which would report this entry as a symlink, open() goes
  // through to the target.
  const Result<ReadOnlyFile> linked = ReadOnlyFile::open(dir_ / "link");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*linked->read_up_to(), "bytes");
  const Result<ReadOnlyFile> missing = ReadOnlyFile::open(dir_ / "none.png");
  ASSERT_FALSE(missing);
  // The message joins the path as given with the system's text for the error, so a caller can show
  // it without adding the name.
  EXPECT_EQ(missing.error().message(), "cannot open " + (dir_ / "none.png").string() + ": No such file or directory");
}

}  // namespace
}  // namespace node_lib::platform
