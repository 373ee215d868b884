/*
 * Checks the SHA-256 and base64 helpers against fixed texts. Hashing is tried whole, in pieces and
 * from a file, which must agree, and each base64 decoder is given both text it takes and text it
 * must refuse.
 */
#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/sha256.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib {
namespace {

TEST(Sha256, KnownDigestsWholeAndStreamedAndFromFile) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));

  node_test::TempDir dir;
  const std::string big(3 * 1024 * 1024 + 7, 'x');  // spans several read pieces
  node_test::write_text(dir / "f", big);
  auto file = sha256_file_hex(dir / "f");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, sha256_hex(big));
  EXPECT_FALSE(sha256_file_hex(dir / "missing").ok());
}

TEST(Base64, StandardRoundTripsEveryTailLength) {
  struct Case {
    std::string bytes, text;
  };
  // The lengths run through the possible tails: one byte left over gives two padding signs, two
  // bytes give one, three give none. The last entry needs an explicit size because it contains a
  // zero byte.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    auto back = base64::decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  // `Zh==` shows the tail rule: `h` stands for 33, binary 100001, and its low four bits belong to
  // no byte. Ignoring them would make it a second spelling of `Zg==`.
  const char* refused[] = {"Zg",      "Zg=",  "Zg===", "Zm9v====", "Z===", "Zh==",  // non-zero tail bits
                           "Zm9v\n", " Zm8=", "Zm-8",  "data:,Zg==", "Z", "Zm=v"};
  for (const char* text : refused) {
    EXPECT_FALSE(base64::decode(text).ok()) << text;
  }
}

TEST(Base64, UrlSafeUnpaddedAndPadded) {
  // The characters stand for 62, 63 and 60. Their 18 bits give the bytes fb and ff, with two zero
  // bits left over.
  auto unpadded = base64::decode_url_unpadded("-_8");
  ASSERT_TRUE(unpadded.ok());
  EXPECT_EQ(*unpadded, "\xfb\xff");
  EXPECT_FALSE(base64::decode_url_unpadded("-_8=").ok());
  auto padded = base64::decode_url_padded("-_8=");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*padded, "\xfb\xff");
  EXPECT_FALSE(base64::decode_url_padded("-_8").ok());
  EXPECT_FALSE(base64::decode_url_unpadded("+/8").ok());
}

}  // namespace
}  // namespace node_lib
