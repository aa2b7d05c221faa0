#include "tdatetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

using namespace jexsvalue;
using utils::Location;

namespace {

utils::Time Local(int y, int m, int d, int h, int mi, int s, int ns = 0) {
  return utils::Date(y, m, d, h, mi, s, ns, Location::Local());
}

// Every whole second of a day converts to a day number and back exactly, also
// far from the epoch where the day number carries only microseconds.
TEST(TDateTime, WholeSecondsRoundTrip) {
  for (auto [y, m, d] : {std::tuple{2024, 2, 29}, {1850, 6, 1}, {2099, 12, 31}, {9999, 12, 31}}) {
    for (int s = 0; s < 86400; s++) {
      utils::Time t = Local(y, m, d, s / 3600, s / 60 % 60, s % 60);
      utils::Time back = TDateTime(Time2DelphiTime(t)).ToTime();
      ASSERT_TRUE(back.Equal(t)) << t.String() << " came back as " << back.String();
    }
  }
}

TEST(TDateTime, DayNumbers) {
  EXPECT_EQ(Time2DelphiTime(Local(1899, 12, 30, 0, 0, 0)), 0);
  EXPECT_EQ(Time2DelphiTime(Local(1900, 1, 1, 12, 0, 0)), 2.5);
  EXPECT_EQ(Time2DelphiTime(utils::Time()), 0);
  TDateTime wrapped;
  wrapped.WrapTime2Self(utils::Time());  // no zero-time rule here
  EXPECT_EQ(wrapped, DelphiFromCivil(1, 1, 1, 0, 0, 0));

  EXPECT_TRUE(TDateTime(2.5).ToTime().Equal(Local(1900, 1, 1, 12, 0, 0)));
  EXPECT_EQ(TDateTime(2.5).ToTime().Loc(), Location::Local());
  EXPECT_TRUE(TDateTime(0).ToTime().Equal(Local(1899, 12, 30, 0, 0, 0)));
  // A negative fraction counts backwards from the day: -1.25 is 1899-12-28 18:00.
  EXPECT_TRUE(TDateTime(-1.25).ToTime().Equal(Local(1899, 12, 28, 18, 0, 0)));
  // Finer than a millisecond is dropped.
  EXPECT_EQ(TDateTime(DelphiFromCivil(2021, 1, 2, 3, 4, 5, 123'900'000)).ToTime().Nanosecond(),
            123'000'000);
  // Values beyond any calendar do not fail.
  TDateTime(1e300).ToTime();
  TDateTime(-1e300).ToTime();
  TDateTime(std::nan("")).ToTime();

  std::string s;
  AppendDelphiText(s, DelphiFromCivil(2021, 3, 4, 5, 6, 7, 999'000'000));
  EXPECT_EQ(s, "2021-03-04 05:06:07");
}

// A time given in another zone keeps its own civil date and time of day.
TEST(TDateTime, TimeInAnotherZoneKeepsItsDate) {
  utils::Time t = utils::Date(2021, 3, 4, 22, 0, 0, 0, Location::Fixed("EST", -5 * 3600));
  EXPECT_EQ(Time2DelphiTime(t), DelphiFromCivil(2021, 3, 4, 22, 0, 0));
  EXPECT_EQ(Time2DelphiTime(t.UTC()), DelphiFromCivil(2021, 3, 5, 3, 0, 0));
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
