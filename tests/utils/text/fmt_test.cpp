/*
 * Pins the exact text that Sprintf and Sprint produce. One test walks a table of formats that fit
 * their arguments, one covers the error text written when verb and argument disagree, and the
 * others cover float specials and the spacing rule of Sprint.
 */
#include "fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "key.h"

using utils::Sprint;
using utils::Sprintf;

namespace {

struct Named {
  // Both %v and %s pick this method up, so a Named prints without a conversion at the call.
  std::string String() const { return "named!"; }
};

// Width counts characters, not bytes: the three-byte 右 under %10s gets nine spaces. 2.005 prints
// as 2.00 because the nearest double lies just below it.
TEST(Sprintf, VerbsWidthsAndFlags) {
  // Lends its address to the last case; the address can change from run to run, so just the 0x
  // prefix is compared.
  int x = 0;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%d|%v", "a", 12, -3), "a|12|-3"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%02d:%02d:%02d", 7, 5, 0), "07:05:00"},
      {Sprintf("%.4d|%04d", 7, 7), "0007|0007"},
      {Sprintf("%x|%X|%#x", 255, 255, 255), "ff|FF|0xff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%f|%.2f|%8.3f", 3.14159, 2.005, -1.5), "3.141590|2.00|  -1.500"},
      {Sprintf("%v|%v|%v", 0.1, 1e21, 1e-5), "0.1|1e+21|1e-05"},
      {Sprintf("%v|%v", 3.0, 1234567.0), "3|1234567"},
      {Sprintf("%v", 3.14f), "3.14"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%c%c", 0x4e2d, 'A'), "中A"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%v|%s", Named{}, Named{}), "named!|named!"},
      {Sprintf("%10s|%-4s|", "右", "ab"), "         右|ab  |"},
      {Sprintf("%.2s", "中文字"), "中文"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%+d|% d", 5, 5), "+5| 5"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%T|%T|%T", 1, "s", 1.5), "int|string|float64"},
      {Sprintf("%p", static_cast<void*>(nullptr)), "0x0"},
      {Sprintf("%p", reinterpret_cast<void*>(uintptr_t{0xabc})), "0xabc"},
      {Sprintf("%v", utils::Key("k")), "k"},
      {Sprintf("%d", utils::Key(9)), "9"},
      {Sprintf("%v", &x).substr(0, 2), "0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A mismatch does not throw; it is written into the result as %!verb(type=value) and the correct
// parts stay. "%d %d" with one argument prints the 1, then %!d(MISSING).
TEST(Sprintf, MismatchTexts) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 3), "%!s(int=3)");
  EXPECT_EQ(Sprintf("%d", 1.5), "%!d(float64=1.5)");
  EXPECT_EQ(Sprintf("%f", 3), "%!f(int=3)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, 3), "1%!(EXTRA int=3)");
  EXPECT_EQ(Sprintf("a", 3, "x"), "a%!(EXTRA int=3, string=x)");
  EXPECT_EQ(Sprintf("abc%"), "abc%!(NOVERB)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(int=1)");
  EXPECT_EQ(Sprintf("%d", true), "%!d(bool=true)");
  EXPECT_EQ(Sprintf("%d", nullptr), "%!d(<nil>)");
  EXPECT_EQ(Sprintf("%d", int64_t{5}), "5");
  EXPECT_EQ(Sprintf("%s", int64_t{5}), "%!s(int64=5)");
}

TEST(Sprintf, FloatSpecials) {
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Sprintf("%v|%v|%f", inf, -inf, std::nan("")), "+Inf|-Inf|NaN");
}

// A space goes in only between two neighbours that are both not strings: in (1, 2, "b", 3) it
// stands between 1 and 2, but not around b.
TEST(Sprint, SpacesBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2), "a1 2");
  EXPECT_EQ(Sprint(1, 2, "b", 3), "1 2b3");
  EXPECT_EQ(Sprint("x", "y"), "xy");
  EXPECT_EQ(Sprint(1.5, true), "1.5 true");
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
