/*
 * Runs the string helpers against tables of input and expected text: escaping for SQL, JSON and
 * URLs, hex dumps, splitting, case folding, trimming and random keys. Much of the input is raw
 * UTF-8 bytes, to show what happens to multi-byte characters and broken sequences. Broken bytes
 * meet two rules: the SQL and JSON escapers replace them by U+FFFD, while TrimUtf8Buf drops them.
 */
#include "strutil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace utils;

namespace {

TEST(StrUtil, EscapeTable) {
  struct Case {
    std::string in, sql, jsonSimple, json;
  } cases[] = {
      {"", "", "", ""},
      {"O'Brien", "O''Brien", "O'Brien", "O'Brien"},
      {"end\\", "end\\\\", "end\\\\", "end\\\\"},
      {"q\"x", "q\"x", "q\\\"x", "q\\\"x"},
      {"\t\x01\xC3\xA9", "\t\x01\xC3\xA9", "\\t\\u0001\xC3\xA9", "\\t\\u0001\\u00E9"},
      {"\b\n\f\r\x1F\x7F", "\b\n\f\r\x1F\x7F", "\\b\\n\\f\\r\\u001F\x7F", "\\b\\n\\f\\r\\u001F\x7F"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", "\xE4\xB8\xAD", "\\u4E2D"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      // an invalid byte becomes U+FFFD
      {"a\xFFz", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz", "a\\uFFFDz"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\uFFFD\\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeSQLStr(c.in), c.sql) << c.in;
    EXPECT_EQ(EscapeJsonStrSimple(c.in), c.jsonSimple) << c.in;
    EXPECT_EQ(EscapeJsonStr(c.in), c.json) << c.in;
  }
}

TEST(StrUtil, Hex) {
  // The length is given because the data holds a zero byte, at which a plain C string would end.
  EXPECT_EQ(Binary2Hex(std::string("\x0A\xFF\x00", 3)), "0AFF00");
  // A limit of 0 means the whole text, and a limit past the end stops at the end. The separator
  // follows the last byte too.
  EXPECT_EQ(BufToHexStr("\x0A\xFF", 0, " "), "0A FF ");
  EXPECT_EQ(BufToHexStr("\x01\x02\x03", 2, ""), "0102");
  EXPECT_EQ(BufToHexStr("\x01\x02\x03", 9, "-"), "01-02-03-");
  EXPECT_EQ(BufToHexStr("", 0, " "), "");
}

// A refused part ends the walk with one more call that hands over the unsplit rest: stopping at b
// in "a,b;c" gives index 2 with "b;c", and the result counts that call. An empty part in the
// middle is reported, one after a final separator is not.
TEST(StrUtil, RangeStringSep2) {
  struct Case {
    std::string in;
    int stopAt;  // index whose call answers stop, -1 for none
    std::vector<std::pair<int, std::string>> calls;
    int result;
  } cases[] = {
      {"a,b;c", -1, {{0, "a"}, {1, "b"}, {2, "c"}}, 3},
      {"a,,b", -1, {{0, "a"}, {1, ""}, {2, "b"}}, 3},
      {"a,b,", -1, {{0, "a"}, {1, "b"}}, 2},
      {"a,b;c", 1, {{0, "a"}, {1, "b"}, {2, "b;c"}}, 3},
      {"", -1, {}, 0},
      {"\xE4\xB8\xAD\xEF\xBC\x8C\xE6\x96\x87", -1, {{0, "\xE4\xB8\xAD"}, {1, "\xE6\x96\x87"}}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> got;
    // The byte EF occurs only in the row that splits at the full-width comma U+FF0C, so it selects
    // the separator.
    int n = RangeStringSep2(
        c.in,
        [&](int i, std::string_view part) {
          got.emplace_back(i, std::string(part));
          return i != c.stopAt;
        },
        c.in.find('\xEF') != std::string::npos ? U'\uFF0C' : U',', U';');
    EXPECT_EQ(n, c.result) << c.in;
    EXPECT_EQ(got, c.calls) << c.in;
  }
}

TEST(StrUtil, Cutting) {
  using P = std::pair<std::string, std::string>;
  // The number says how many separators to pass over before the cut; the flag puts the separator
  // into the left part. With too few separators the left part is empty and the whole text stays on
  // the right.
  EXPECT_EQ(CutPrefixByRune("a/b/c", 0, false, '/'), P("a", "/b/c"));
  EXPECT_EQ(CutPrefixByRune("a/b/c", 0, true, '/'), P("a/", "b/c"));
  EXPECT_EQ(CutPrefixByRune("a/b/c", 1, false, '/'), P("a/b", "/c"));
  EXPECT_EQ(CutPrefixByRune("a/b/c", 1, true, '/'), P("a/b/", "c"));
  EXPECT_EQ(CutPrefixByRune("a/b/c", 2, false, '/'), P("", "a/b/c"));
  EXPECT_EQ(CutPrefixByRune("abc", 0, false, '/'), P("", "abc"));
  EXPECT_EQ(CutPrefixByRune("/abc", 0, false, '/'), P("", "/abc"));
  EXPECT_EQ(CutPrefixByRune("/abc", 0, true, '/'), P("/", "abc"));
  EXPECT_EQ(CutPrefixByRune("\xE4\xB8\xAD/x", 0, false, '/'), P("\xE4\xB8\xAD", "/x"));

  EXPECT_EQ(Split2Str("k=v=w", "="), P("k", "v=w"));
  EXPECT_EQ(Split2Str("k", "="), P("k", ""));
  EXPECT_EQ(Split2Str("", "="), P("", ""));
  EXPECT_EQ(Split2Str("k::v", "::"), P("k", "v"));
  // An empty separator cuts after the first character, not after the first byte.
  EXPECT_EQ(Split2Str("\xE4\xB8\xAD\xE6\x96\x87", ""), P("\xE4\xB8\xAD", "\xE6\x96\x87"));
}

TEST(StrUtil, IndexIgnoreCase) {
  EXPECT_EQ(StrIndexIgnoreCase("FID", {"fname", "fid"}), 1);
  EXPECT_EQ(StrIndexIgnoreCase("x", {"fname", "fid"}), -1);
  EXPECT_EQ(StrIndexIgnoreCase("", {}), -1);
  // beyond ASCII: Ä / ä and Greek sigma
  EXPECT_EQ(StrIndexIgnoreCase("\xC3\x84Z", {"a", "\xC3\xA4z"}), 1);
  EXPECT_EQ(StrIndexIgnoreCase("\xCE\xA3", {"\xCF\x83"}), 0);
}

TEST(StrUtil, Trim) {
  EXPECT_EQ(Trim(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(Trim("\v x\f"), "\v x\f");  // only blank, CR, LF and tab count
  EXPECT_EQ(Trim(" \r\n\t"), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(StrUtil, EqualFold) {
  EXPECT_TRUE(EqualFold("ABC", "abc"));
  EXPECT_TRUE(EqualFold("\xC3\x84x", "\xC3\xA4X"));          // Ä ä
  EXPECT_TRUE(EqualFold("\xC5\xBF", "S"));                    // long s
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));                // Kelvin sign
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("a", "\xC3\xA4"));
  EXPECT_TRUE(EqualFold("", ""));
}

TEST(StrUtil, RandKey) {
  EXPECT_EQ(RandKeyString(0), "");
  std::set<std::string> seen;
  // With 36 possible characters in 16 places, a repeat among 50 random keys is practically ruled
  // out.
  for (int i = 0; i < 50; i++) {
    std::string k = RandKeyString(16);
    ASSERT_EQ(k.size(), 16u);
    for (char c : k) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The mode decides which reserved characters survive. For example, 3 escapes the whole reserved
// row and turns a blank into +, 1 keeps $&+,/:;=@ but escapes ?, and 4 keeps the ?.
TEST(StrUtil, EscapeUrl) {
  struct Case {
    std::string in;
    int mode;
    std::string out;
  } cases[] = {
      {"a b?c", 3, "a+b%3Fc"},
      {"a b?c", 1, "a%20b%3Fc"},
      {"a b?c", 4, "a%20b?c"},
      {"a b?c", 9, "a%20b%3Fc"},
      {"u@h/p:q?$", 2, "u%40h%2Fp%3Aq?$"},
      {"$&+,/:;=@", 1, "$&+,/:;=@"},
      {"$&+,/:;=?@", 3, "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {"-._~AZaz09", 3, "-._~AZaz09"},
      {"%#\xE4\xB8\xAD", 4, "%25%23%E4%B8%AD"},
      {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeExUrl(c.in, c.mode), c.out) << c.in << " " << c.mode;
  EXPECT_EQ(EscapeUrl("a b?c"), "a%20b%3Fc");
}

// The limit counts bytes, and a character is kept only if it fits whole: 4 bytes of the six-byte
// text leave the first three, 2 leave nothing. The literal "\xFF" "b" is split because the hex
// escape would otherwise take the b as a further digit.
TEST(StrUtil, TrimUtf8Buf) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"\xE4\xB8\xAD\xE6\x96\x87", 4, "\xE4\xB8\xAD"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 6, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 2, ""},
      {"a\xFF" "b", 80, "ab"},
      {"\xC0\xAF" "x", 80, "x"},          // overlong
      {"\xED\xA0\x80y", 80, "y"},         // surrogate
      {"\xE4\xB8" "z", 80, "z"},          // incomplete
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUtf8Buf(c.in, c.limit), c.out) << c.in;
}

}  // namespace
