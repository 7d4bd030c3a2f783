// Base64: encoding with padding and the strict decoder's messages.
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    const char *text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::base64_encode(c.bytes), c.text);
    auto back = util::base64_decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // Longer than one block of quads, every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  auto back = util::base64_decode(util::base64_encode(all + all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all + all);
}

TEST(Base64, DecoderMessages) {
  struct Case {
    const char *text;
    const char *error;
  };
  const Case cases[] = {
      // White space, line breaks and URL-safe letters are not symbols.
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9vYmF-", "Invalid symbol 45, offset 7."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      // A trailing stray character is named before an earlier one.
      {"Z\nm9\n", "Invalid symbol 10, offset 4."},
      // Padding out of place.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9vYmFy====", "Invalid symbol 61, offset 8."},
      // Lengths that no encoding has.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // Padding missing or not canonical.
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // Unused low bits of the final symbol must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto &c : cases) {
    auto decoded = util::base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

} // namespace
