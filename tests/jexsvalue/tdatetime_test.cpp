#include "tdatetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

using namespace jexsvalue;

namespace {

// Every whole second of a day converts to a day number and back exactly.
TEST(TDateTime, WholeSecondsRoundTrip) {
  for (auto [y, m, d] : {std::tuple{2024, 2, 29}, {1899, 12, 30}, {1850, 6, 1}, {2099, 12, 31}, {9999, 12, 31}}) {
    for (int s = 0; s < 86400; s++) {
      double x = DelphiFromCivil(y, m, d, s / 3600, s / 60 % 60, s % 60);
      CivilTime c = CivilFromDelphi(x);
      ASSERT_EQ(c.year * 10000 + c.month * 100 + c.day, y * 10000 + m * 100 + d) << x;
      ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, s) << y << " " << x;
      ASSERT_EQ(c.millis, 0) << x;
    }
  }
}

TEST(TDateTime, DayNumbers) {
  EXPECT_EQ(DelphiFromCivil(1899, 12, 30, 0, 0, 0), 0);
  EXPECT_EQ(DelphiFromCivil(1900, 1, 1, 12, 0, 0), 2.5);
  EXPECT_EQ(DelphiFromCivil(1899, 12, 29, 0, 0, 0), -1);

  CivilTime c = CivilFromDelphi(2.5);
  EXPECT_EQ(c.year, 1900);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 12);
  EXPECT_EQ(c.millis, 0);
  c = CivilFromDelphi(0);
  EXPECT_EQ(c.year * 10000 + c.month * 100 + c.day, 18991230);
  // A negative fraction counts backwards from the day: -1.25 is 1899-12-28 18:00.
  c = CivilFromDelphi(-1.25);
  EXPECT_EQ(c.day, 28);
  EXPECT_EQ(c.hour, 18);
  // Finer than a millisecond is dropped.
  c = CivilFromDelphi(DelphiFromCivil(2021, 1, 2, 3, 4, 5, 123'900'000));
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.millis, 123);
  // Values beyond any calendar do not fail.
  CivilFromDelphi(1e300);
  CivilFromDelphi(-1e300);
  CivilFromDelphi(std::nan(""));

  std::string s;
  AppendDelphiText(s, DelphiFromCivil(2021, 3, 4, 5, 6, 7, 999'000'000));
  EXPECT_EQ(s, "2021-03-04 05:06:07");
}

TEST(TDateTime, ParserJsonTime) {
  // The test zone is UTC+8: 1600000000 is 2020-09-13 20:26:40 local.
  const double want = DelphiFromCivil(2020, 9, 13, 20, 26, 40);
  for (const char* s : {"/Date(1600000000123)/", "Date(1600000000999)", "/Date(1600000000000+0800)/",
                        "/Date(1600000000000-05)/"})
    EXPECT_EQ(ParserJsonTime(s), want) << s;
  EXPECT_EQ(ParserJsonTime("/Date(100000000)/"), DelphiFromCivil(1973, 3, 3, 17, 46, 40));
  for (const char* s : {"/Date(-5)/", "/Date()/", "/Date(abc)/", "/Date(1600000000000+8)/",
                        "/Date(1600000000000+ab)/", "Date(x)", "/Date(1)", "2020-09-13", ""})
    EXPECT_EQ(ParserJsonTime(s), -1) << s;
  EXPECT_EQ(DelphiToUnixMillis(want + 0.9 / 86400), 1600000000000);
}

}  // namespace
