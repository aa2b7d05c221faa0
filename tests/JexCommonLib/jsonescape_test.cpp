/*
 * Checks JSON escaping, unescaping and hex output against fixed tables, and the escapers also
 * against random texts. Reference spells out the escaping rules one rune at a time and serves as
 * the yardstick for the faster scans. The random tests use fixed seeds, so a failing text comes up
 * again on the next run.
 */
#include "jsonescape.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>

#include "hexcodec.h"
#include "utf8.h"

using namespace JexCommonLib;

namespace {

// Gives back the function's return value, not out, so the tests see what a caller chaining on the
// result would see.
std::string Esc(std::string_view s, bool all) {
  std::string out;
  return EscapeJsonbyte(s, all, out);
}

// Each input has two expected texts: "all" with every non-ASCII rune escaped, "control" with such
// runes left as UTF-8. Invalid bytes become U+FFFD in both, one for each bad byte: the cut-off
// "\xE4\xB8" gives two.
TEST(EscapeJsonbyte, Table) {
  struct Case {
    std::string in, all, control;
  } cases[] = {
      {"a\"b\\c\td\x01", "a\\\"b\\\\c\\td\\u0001", "a\\\"b\\\\c\\td\\u0001"},
      {"\b\f\n\r\x07\x1b", "\\b\\f\\n\\r\\u0007\\u001B", "\\b\\f\\n\\r\\u0007\\u001B"},
      {"/\x7f", "/\x7f", "/\x7f"},
      {"\xC3\xA9", "\\u00E9", "\xC3\xA9"},
      {"\xE4\xB8\xAD", "\\u4E2D", "\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\xFF", "\\uFFFD", "\xEF\xBF\xBD"},
      {"\xE4\xB8", "\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Long enough for the 16-byte scan, specials at its edges.
      {"0123456789abcdef\"0123456789abcde\n", "0123456789abcdef\\\"0123456789abcde\\n",
       "0123456789abcdef\\\"0123456789abcde\\n"},
      {"\xE4\xB8\xAD\xE6\x96\x87 0123456789abcdef \xE4\xB8\xAD",
       "\\u4E2D\\u6587 0123456789abcdef \\u4E2D", "\xE4\xB8\xAD\xE6\x96\x87 0123456789abcdef \xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Esc(c.in, true), c.all) << testing::PrintToString(c.in);
    EXPECT_EQ(Esc(c.in, false), c.control) << testing::PrintToString(c.in);
  }
  // Text already in the destination must stay, as the escaper appends.
  std::string dst = "x:";
  EXPECT_EQ(EscapeJsonbyte("\"", true, dst), "x:\\\"");
}

// The word-at-a-time scans against a plain rune-by-rune form of the rules.
std::string Reference(std::string_view s, bool all) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = utils::DecodeRune(s.data() + i, s.size() - i);
    char32_t r = d.rune;
    char buf[16];
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\b' || r == '\t' || r == '\n' || r == '\f' || r == '\r') {
      out += '\\';
      out += "btn?fr"[r - 8];
    } else if (r < 0x20) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    } else if (r < 0x80 || !all) {
      // An invalid byte was decoded as U+FFFD, so even this branch writes the replacement's three
      // bytes and not the input's.
      utils::EncodeRune(out, r);
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    } else {
      // Runes past 0xFFFF need a surrogate pair. For U+1F600 the rest is 0xF600: its upper bits
      // 0x3D give D83D, its low ten bits 0x200 give DE00.
      std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", 0xD800 + ((r - 0x10000) >> 10),
                    0xDC00 + ((r - 0x10000) & 0x3FF));
      out += buf;
    }
    i += d.size;
  }
  return out;
}

TEST(EscapeJsonbyte, MatchesPlainRules) {
  const std::string pieces[] = {"a", "Z09 /", "\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9",
                                "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF", "\xE4\xB8", "\xED\xA0\x80"};
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    std::string s;
    // The length is a minimum, since the last piece may run past it. Two draws in three take one
    // of the first two pieces, plain ASCII, so that clean runs form between the specials.
    size_t n = rng() % 40;
    while (s.size() < n) s += rng() % 3 ? pieces[rng() % 2] : pieces[rng() % std::size(pieces)];
    for (bool all : {true, false}) ASSERT_EQ(Esc(s, all), Reference(s, all)) << testing::PrintToString(s);
  }
}

// The block-wise scans (16 and 8 bytes, runs of three-byte characters, the
// last bytes of a text checked in one block) give what the plain scan gives,
// byte for byte, whatever the mix and wherever a piece falls on a block edge.
TEST(EscapeJsonTo, BlockScansMatchThePlainScan) {
  // The order matters: the loop below picks pieces 0, 7 and 8 by index for its long runs. The
  // valid edges include U+0800 and U+D7FF, the last before the surrogates; "\xE0\x9F\xBF" is an
  // overlong form and "\xED\xA0\x80" a surrogate.
  const std::string pieces[] = {
      "a", "0123456", "\"", "\\", "\n", "\x1f", "\x7f",
      "\xE4\xB8\xAD", "\xE6\x96\x87", "\xEF\xBC\x8C",              // three-byte characters
      "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",              // their edges: valid
      "\xE0\x9F\xBF", "\xED\xA0\x80", "\xE4\xB8", "\xE4\x41\xAD",  // invalid
      "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xC0\x80"};
  std::mt19937 rng(11);
  std::string buf, plain;
  for (int i = 0; i < 40000; i++) {
    std::string s;
    const size_t n = rng() % 100;
    // Mostly one kind per text (long clean runs), sometimes any mix.
    const size_t kind = rng() % 4;
    // Seven draws in eight follow the text's kind: kinds 0 to 2 repeat a single piece, kind 3
    // takes any. The eighth draw is always free, which breaks the runs at varying offsets.
    while (s.size() < n) s += rng() % 8 ? pieces[kind < 3 ? std::array{0, 7, 8}[kind] : rng() % std::size(pieces)]
                                         : pieces[rng() % std::size(pieces)];
    for (bool all : {true, false}) {
      // Both functions write through a bare pointer and return the end of their output, so the
      // buffer needs the worst-case size first and is then cut to what was written.
      buf.assign(MaxEscapedSize(s.size()), '\0');
      plain.assign(MaxEscapedSize(s.size()), '\0');
      buf.resize(static_cast<size_t>(EscapeJsonTo(buf.data(), s.data(), s.size(), all) - buf.data()));
      plain.resize(static_cast<size_t>(EscapeJsonToScalar(plain.data(), s.data(), s.size(), all) - plain.data()));
      ASSERT_EQ(buf, plain) << all << " " << testing::PrintToString(s);
      // Comparing the plain scan with Reference as well catches a mistake that both scans share.
      ASSERT_EQ(plain, Reference(s, all)) << all << " " << testing::PrintToString(s);
    }
  }
}

TEST(UnEscapeStr, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\\u0041", "A"},
      {"\\u41Z", "AZ"},
      {"\\uZ", "uZ"},
      {"\\u", "u"},
      {"\\x", "\\x"},
      {"end\\", "end\\"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\uD83D", "\xEF\xBF\xBD"},
      {"\\uD83Dx", "\xEF\xBF\xBDx"},
      {"\\uDE00", "\xEF\xBF\xBD"},
      {"\\a\\v\\b\\f\\n\\r\\t", "\a\v\b\f\n\r\t"},
      {"\\\"\\'\\/\\\\", "\"'/\\"},
      {"\\u4e2d\\u00e9", "\xE4\xB8\xAD\xC3\xA9"},
      {"\\u00411", "A1"},  // at most four digits
      {"\xFF\\n", "\xFF\n"},  // invalid bytes are copied
  };
  for (const auto& c : cases) EXPECT_EQ(UnEscapeStr(c.in), c.out) << c.in;
}

TEST(Hex, UpperCaseDigits) {
  EXPECT_EQ(Bin2Hex(std::string("\x01\xAB\xff", 3)), "01ABFF");
  std::string dst = "Bin(";
  // The digits are added after the text already in dst.
  EXPECT_EQ(Binary2Hex("\x10", dst), "Bin(10");
  EXPECT_EQ(Bin2Hex(""), "");
}

}  // namespace
