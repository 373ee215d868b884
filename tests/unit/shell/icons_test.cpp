// The icons the build drew from the page's own icon: each bundle file in its format and sizes, and
// the compiled-in window icon, the 32 x 32 drawing's pixels.
#include "shell/window_icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace node_lib::shell {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string rather than an error, so the tests check the
// size before they look at the contents. Binary mode keeps line-end bytes, such as those in the
// PNG signature, unchanged.
std::string read_icon(const std::string& name) {
  std::ifstream in(fs::path(NODE_ICON_DIR) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shifts in four bytes, highest first: 00 00 01 00 gives 256. The cast keeps bytes from 0x80 up
// from being sign-extended, and at() throws past the end.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

unsigned byte_at(const std::string& bytes, std::size_t at) { return static_cast<unsigned char>(bytes.at(at)); }

TEST(Icons, ThePngsAreRgbaInTheirSizes) {
  struct Case {
    const char* name;
    std::uint32_t side;
  };
  const Case cases[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = read_icon(c.name);
    // 8 signature bytes plus the 25-byte IHDR chunk make 33, so every offset read below exists.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // Width starts at 16, after the signature (8), chunk length (4) and chunk type (4); height
    // follows at 20.
    EXPECT_EQ(big_endian(png, 16), c.side);
    EXPECT_EQ(big_endian(png, 20), c.side);
    EXPECT_EQ(byte_at(png, 24), 8u) << "bits per sample";
    EXPECT_EQ(byte_at(png, 25), 6u) << "colour type RGBA";
  }
}

TEST(Icons, TheIcnsHoldsEachSizeAndTheIcoItsThreeImages) {
  const std::string icns = read_icon("icon.icns");
  ASSERT_GT(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(big_endian(icns, 4), icns.size());
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 8 <= icns.size();) {
    types.push_back(icns.substr(at, 4));
    const std::uint32_t length = big_endian(icns, at + 4);
    // An element's length includes its own 8-byte header. A smaller value must end the test, since
    // a length of 0 would keep the loop in place forever.
    ASSERT_GE(length, 8u);
    at += length;
  }
  // 32 x 32 and 128 x 128 as image and mask, 256 x 256 as one image.
  EXPECT_EQ(types, (std::vector<std::string>{"il32", "l8mk", "it32", "t8mk", "ic08"}));

  const std::string ico = read_icon("icon.ico");
  ASSERT_GT(ico.size(), 6u + 3 * 16);
  // The explicit length is needed because the text starts with a zero byte, which would otherwise
  // end it.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\3\0", 6)) << "an icon resource of three images";
  std::vector<std::pair<unsigned, unsigned>> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t entry = 6 + i * 16;
    sizes.emplace_back(byte_at(ico, entry), byte_at(ico, entry + 1));
    // Little-endian, unlike the icns lengths: bytes 32 and 0 give 32.
    EXPECT_EQ(byte_at(ico, entry + 6) | byte_at(ico, entry + 7) << 8, 32u) << "bits per pixel";
  }
  // 0 stands for 256.
  EXPECT_EQ(sizes, (std::vector<std::pair<unsigned, unsigned>>{{32, 32}, {128, 128}, {0, 0}}));
}

TEST(Icons, TheCompiledInWindowIconIsTheSmallDrawingAsRgba) {
  static_assert(kWindowIconBytes == 4096);
  const std::string rgba = read_icon("32x32.rgba");
  ASSERT_EQ(rgba.size(), kWindowIconBytes);
  EXPECT_EQ(rgba, std::string(kWindowIconRgba.begin(), kWindowIconRgba.end()));
  // Not blank: the corners are transparent (rounded), the middle opaque.
  EXPECT_EQ(kWindowIconRgba[3], 0u);
  // Row 16, column 16 is pixel 528; its alpha is byte 528 * 4 + 3 = 2115.
  EXPECT_EQ(kWindowIconRgba[(16 * 32 + 16) * 4 + 3], 255u);
}

}  // namespace
}  // namespace node_lib::shell
