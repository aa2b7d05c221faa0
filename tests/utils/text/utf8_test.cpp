/*
 * Checks UTF-8 decoding, encoding, counting and validation. DecodeRune reports failure through its
 * result: U+FFFD with size 1 is a bad byte, with size 3 the real character, and with size 0 empty
 * input, so a caller must look at the size too. After its own table, DecodeRune serves as the
 * reference for DecodeRuneFast.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

using utils::DecodeRune;

namespace {

TEST(Utf8, DecodeTable) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xC2\xA9", 0xA9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},        // a real U+FFFD
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},  // the last code point
      {"\x80", 0xFFFD, 1},                // lone continuation
      {"\xC0\xAF", 0xFFFD, 1},            // overlong
      {"\xE0\x80\xAF", 0xFFFD, 1},        // overlong
      {"\xF0\x80\x80\xAF", 0xFFFD, 1},    // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},        // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},    // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xE4\xB8", 0xFFFD, 1},            // truncated
      {"\xE4\x41", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

// The inline path must agree with DecodeRune on every two- and three-byte input.
TEST(Utf8, FastDecodeAgrees) {
  // Leads start at 80, so ASCII is not covered here. The third byte takes a few values inside the
  // continuation range 80 to BF and a few outside it.
  for (unsigned a = 0x80; a < 0x100; a++)
    for (unsigned b = 0; b < 0x100; b++)
      for (unsigned c : {0x00u, 0x41u, 0x80u, 0x9Fu, 0xA0u, 0xBFu, 0xC0u}) {
        const char in[3] = {char(a), char(b), char(c)};
        for (size_t n = 2; n <= 3; n++) {
          auto want = DecodeRune(in, n);
          auto got = utils::DecodeRuneFast(in, n);
          // ASSERT stops at the first mismatch; with 458752 inputs, EXPECT could flood the output.
          ASSERT_EQ(got.rune, want.rune) << a << " " << b << " " << c;
          ASSERT_EQ(got.size, want.size) << a << " " << b << " " << c;
        }
      }
}

TEST(Utf8, EncodeCountValidate) {
  std::string s;
  // The last two values, a surrogate and one past U+10FFFF, cannot be encoded and become U+FFFD,
  // so six runes still come out.
  for (char32_t r : {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}})
    utils::EncodeRune(s, r);
  EXPECT_EQ(s, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utils::RuneCount(s), 6u);
  EXPECT_TRUE(utils::ValidUTF8(s));
  EXPECT_FALSE(utils::ValidUTF8("ab\xC0\xAF"));
  EXPECT_EQ(utils::RuneCount("a\xFF\xFE"), 3u);
  auto last = utils::DecodeLastRune("x\xE4\xB8\xAD");
  EXPECT_EQ(last.rune, 0x4E2Du);
  EXPECT_EQ(last.size, 3u);
  // Two continuation bytes without a lead form no character, so stepping back takes one byte, not
  // two.
  EXPECT_EQ(utils::DecodeLastRune("x\xB8\xAD").size, 1u);
}

}  // namespace
