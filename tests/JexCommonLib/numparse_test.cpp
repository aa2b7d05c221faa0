/*
 * Checks the text-to-number helpers against tables of inputs. The strict parsers, ParseInt64 and
 * ParseFloat, return a value with an error whose exact wording is compared, while StrToIntDef and
 * StrToFloatDef hide the error and give back the caller's default. NarrowToFloat is checked at the
 * edges of the float range.
 */
#include "numparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace JexCommonLib;

namespace {

// A failed parse yields 0, never the digits read so far: "12a" gives 0, not 12. The wording
// depends on length as well as on the fault: the short "12a" names its unparsed tail, but the
// 19-digit input ending in x reports invalid syntax.
TEST(ParseInt64, Table) {
  struct Case {
    std::string in;
    int64_t v;
    std::string err;
  } cases[] = {
      {"", 0, "cannot parse int64 from empty string"},
      {"-", 0, "cannot parse int64 from \"-\""},
      {"+5", 0, "cannot parse int64 from \"+5\""},
      {"-a", 0, "cannot parse int64 from \"-a\""},
      {"12a", 0, "unparsed tail left after parsing int64 form \"12a\": \"a\""},
      {"-42", -42, ""},
      {"0", 0, ""},
      {"999999999999999999", 999999999999999999, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"1234567890123456789x", 0, "parsing \"1234567890123456789x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt64(c.in);
    EXPECT_EQ(v, c.v) << c.in;
    EXPECT_EQ(err.Text(), c.err) << c.in;
  }
  // The default stands in only on failure: "x" gives -1, while "17" ignores it.
  EXPECT_EQ(StrToIntDef("x", -1), -1);
  EXPECT_EQ(StrToIntDef("17", -1), 17);
}

TEST(ParseFloat, Errors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "cannot parse float64 from empty string"},
      {"-", "cannot parse float64 from \"-\""},
      {".5", "unparsed tail left after parsing float64 from \".5\": \".5\""},
      {"+1", "unparsed tail left after parsing float64 from \"+1\": \"1\""},
      {"Infinity", "unparsed tail left after parsing float64 from \"Infinity\": \"Infinity\""},
      {"5.", "cannot parse fractional part in \"5.\""},
      {"1x", "cannot parse float64 from \"1x\""},
      {"1e", "cannot parse exponent in \"1e\""},
      {"1e+", "cannot parse exponent in \"1e+\""},
      {"1ex", "cannot parse exponent in \"1ex\""},
      {"1e5x", "cannot parse float64 from \"1e5x\""},
      {"1.0000000000000000000000x",
       "cannot parse mantissa in \"1.0000000000000000000000x\": parsing "
       "\"1.0000000000000000000000x\": invalid syntax"},
      {"1e999x", "cannot parse exponent in \"1e999x\": parsing \"1e999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseFloat(c.in);
    EXPECT_EQ(v, 0) << c.in;
    EXPECT_EQ(err.Text(), c.err) << c.in;
  }
}

// The default 7 is no row's true value, so a result of 7 means the text was refused. Overflow and
// underflow are not refusals: "1e400" gives infinity and "1e-400" gives 0. A bare "5." is refused,
// yet "5.e2" is read as 500.
TEST(StrToFloatDef, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  } cases[] = {
      {"1.5e3", 1500},      {"-0.25", -0.25},       {"5.", 7},           {"5.e2", 500},
      {".5", 7},            {"1e", 7},              {"1e+", 7},          {"1e5x", 7},
      {"INF", inf},         {"-inf", -inf},         {"+Inf", inf},       {"1e400", inf},
      {"-1e400", -inf},     {"1e-400", 0},          {"42", 42},          {"3.14", 3.14},
      {"1e-5", 1e-5},       {"2.5E+2", 250},        {"0.1", 0.1},        {"1e22", 1e22},
      {"123456789012345678901234", 123456789012345678901234.0},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToFloatDef(c.in, 7), c.want) << c.in;
  // NaN compares unequal even to itself, so these inputs cannot sit in the table above.
  EXPECT_TRUE(std::isnan(StrToFloatDef("-nan", 7)));
  EXPECT_TRUE(std::isnan(StrToFloatDef("NaN", 7)));
  // Beyond 64 bits of digits the strict parse rounds correctly.
  EXPECT_EQ(StrToFloatDef("0.123456789012345678901", 7), 0.123456789012345678901);
  EXPECT_EQ(StrToFloatDef("99999999999999999999.5", 7), 99999999999999999999.5);
}

TEST(NarrowToFloat, SaturatesToInfinity) {
  EXPECT_EQ(NarrowToFloat(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(NarrowToFloat(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(NarrowToFloat(0.1), 0.1f);
  // This double lies just below the largest float and must round to it, not spill over to
  // infinity.
  EXPECT_EQ(NarrowToFloat(3.4028234e38), std::numeric_limits<float>::max());
}

}  // namespace
