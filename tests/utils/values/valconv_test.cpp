/*
 * Pins down how loosely typed values become integers, text and times, and how strictly the plain
 * text readers parse. Calls pass a default such as -1 or "d" that a successful conversion would
 * not give, so a fallback shows up at once. Key and std::any holders go through the same readers,
 * which look at the value held inside. The time checks need Location::Local() to be UTC+8.
 */
#include "valconv.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "key.h"
#include "time_routines.h"

using namespace utils;

namespace {

TEST(ValConv, Integers) {
  // The low 32 bits of 2^32 + 5 are 5, so a wide integer is cut to its low bits, while the double
  // 1e12 further down saturates.
  const int64_t big = (int64_t{1} << 32) + 5;
  EXPECT_EQ(GetInt32Value(big, -1), 5);
  EXPECT_EQ(GetInt64Value(big, -1), big);
  EXPECT_EQ(GetInt32Value(2.5, -1), 3);
  EXPECT_EQ(GetInt32Value(-2.5, -1), -3);
  EXPECT_EQ(GetInt32Value(2.4999, -1), 2);
  // This is the largest double below 0.5. Rounding by adding 0.5 and cutting would give 1, because
  // the sum itself rounds up to 1.0.
  EXPECT_EQ(GetInt32Value(0.49999999999999994, -1), 0);
  EXPECT_EQ(GetInt32Value(1.5f, -1), 2);
  EXPECT_EQ(GetInt32Value(static_cast<int16_t>(-7), -1), -7);
  EXPECT_EQ(GetInt64Value(static_cast<int8_t>(-8), -1), -8);
  EXPECT_EQ(GetInt64Value(std::string("12.5"), -1), 13);
  EXPECT_EQ(GetInt64Value("1e3", -1), 1000);
  EXPECT_EQ(GetInt64Value("-2.5", -1), -3);
  // loose or foreign texts and kinds give the default
  for (const char* s : {"abc", " 12", "12px", "", "inf", "NaN", "0x10", "1e999", "."}) {
    EXPECT_EQ(GetInt64Value(s, -1), -1) << s;
  }
  EXPECT_EQ(GetInt64Value(true, -1), -1);
  EXPECT_EQ(GetInt64Value(uint32_t{3}, -1), -1);
  EXPECT_EQ(GetInt32Value(std::vector<uint8_t>{'1'}, -1), -1);
  // beyond the width: saturated; NaN: 0
  EXPECT_EQ(GetInt32Value(1e12, -1), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(GetInt64Value(std::numeric_limits<double>::quiet_NaN(), -1), 0);
}

TEST(ValConv, Texts) {
  EXPECT_EQ(GetStrValue(3.0, "d"), "3.000000");
  EXPECT_EQ(GetStrValue(-0.1, "d"), "-0.100000");
  EXPECT_EQ(GetStrValue(0.1f, "d"), "0.100000");
  EXPECT_EQ(GetStrValue(static_cast<int16_t>(-7), "d"), "-7");
  EXPECT_EQ(GetStrValue(int64_t{1} << 40, "d"), "1099511627776");
  EXPECT_EQ(GetStrValue(std::string("x"), "d"), "x");
  EXPECT_EQ(GetStrValue(std::vector<uint8_t>{'a', 'b'}, "d"), "ab");
  EXPECT_EQ(GetStrValue(false, "d"), "d");
  EXPECT_EQ(GetStrValue(uint8_t{1}, "d"), "d");
}

TEST(ValConv, DynamicHolders) {
  EXPECT_EQ(GetInt32Value(Key(int64_t{7}), -1), 7);
  EXPECT_EQ(GetInt32Value(Key("7.5"), -1), 8);
  EXPECT_EQ(GetInt32Value(Key(true), -1), -1);
  EXPECT_EQ(GetInt32Value(Key(), -1), -1);
  EXPECT_EQ(GetStrValue(Key(2.0), "d"), "2.000000");
  EXPECT_EQ(GetInt32Value(std::any(int16_t{4}), -1), 4);
  EXPECT_EQ(GetInt64Value(std::any(std::string("9")), -1), 9);
  EXPECT_EQ(GetStrValue(std::any(1.5f), "d"), "1.500000");
  EXPECT_EQ(GetStrValue(std::any(), "d"), "d");
  EXPECT_EQ(GetStrValue(std::any(uint64_t{1}), "d"), "d");
}

TEST(ValConv, Times) {
  const Time def = Date(2000, 1, 2, 3, 4, 5, 0, Location::UTC());
  const Time epoch = GetDateTimeValue(0, def);
  EXPECT_EQ(epoch.Unix(), 0);
  EXPECT_EQ(epoch.Loc(), Location::Local());
  // Fractions are cut toward zero here, 1.9 to 1 and -1.9 to -1, whereas the integer readers round
  // halves away from zero.
  EXPECT_EQ(GetDateTimeValue(1.9, def).Unix(), 1);
  EXPECT_EQ(GetDateTimeValue(-1.9f, def).Unix(), -1);
  EXPECT_EQ(GetDateTimeValue(int64_t{86400}, def).Unix(), 86400);
  EXPECT_EQ(GetDateTimeValue("", def), def);
  EXPECT_EQ(GetDateTimeValue("bad", def), def);
  EXPECT_EQ(GetDateTimeValue(true, def), def);
  // texts are read in the default's zone, UTC when it has none
  EXPECT_EQ(GetDateTimeValue("1970-01-01 08:00:00", def).Unix(), 8 * 3600);
  EXPECT_EQ(GetDateTimeValue(std::vector<uint8_t>{'1', '9', '7', '0', '-', '0', '1', '-', '0', '2'}, ZeroTime).Unix(), 86400);
  EXPECT_EQ(GetDateTimeValue("1970-01-01 08:00:00", Unix(5, 0)).Unix(), 0);  // local is UTC+8 here
  EXPECT_EQ(GetDateTimeValue(def, ZeroTime), def);

  // A zero time counts as a value and yields empty text, not the default.
  EXPECT_EQ(GetStrValue(ZeroTime, "d"), "");
  EXPECT_EQ(GetStrValue(Unix(0, 0), "d"), "1970-01-01 08:00:00");
  EXPECT_EQ(GetStrValue(std::any(def), "d"), "2000-01-02 03:04:05");
  EXPECT_EQ(GetInt64Value(def, -1), -1);
}

TEST(ValConv, TextReaders) {
  EXPECT_EQ(StrToInt64Def("12.5", -1), -1);
  EXPECT_EQ(StrToInt64Def("-42", 0), -42);
  EXPECT_EQ(StrToInt64Def("+42", 0), 42);
  for (const char* s : {"", "+", "-", "+-5", " 1", "1 ", "9223372036854775808", "0x1"}) {
    EXPECT_EQ(StrToInt64Def(s, -1), -1) << s;
  }
  // The magnitude of the minimum is one more than the maximum, so a reader that builds a positive
  // number first and negates it afterwards would refuse this valid text.
  EXPECT_EQ(StrToInt64Def("-9223372036854775808", 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(StrToFloat64Def("1.25e2", 0), 125.0);
  EXPECT_EQ(StrToFloat64Def("1e400", -1), -1);
  EXPECT_EQ(StrToFloat64Def("nan", -1), -1);
  EXPECT_EQ(StrToFloat32Def("3.14", 0), 3.14f);
  // 1e39 fits a double but not a float, so the range must be checked against the narrower type.
  EXPECT_EQ(StrToFloat32Def("1e39", -1), -1);
  EXPECT_EQ(StrToFloat32Def("x", -1), -1);

  EXPECT_TRUE(TryStrToBool("", true));
  EXPECT_FALSE(TryStrToBool("", false));
  for (const char* s : {"true", "TRUE", "1", "YES", "yes", "是"}) EXPECT_TRUE(TryStrToBool(s, false)) << s;
  // The second argument applies to empty text alone: an unknown spelling such as "True" is false
  // even when the default is true.
  for (const char* s : {"True", "yes!", "0", "no"}) EXPECT_FALSE(TryStrToBool(s, true)) << s;
}

}  // namespace
