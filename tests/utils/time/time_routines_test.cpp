/*
 * Covers reading times and durations from loose text, writing them back, and moving a time onto a
 * grid or into another zone. The expected values assume a local zone eight hours ahead of UTC, so
 * the tests need that zone set. The text readers return no error: a failed read gives the caller's
 * default, or a zero duration from ParseDuration.
 */
#include "time_routines.h"

#include <gtest/gtest.h>

using namespace utils;

namespace {

const Location kLocal = Location::Local();

TEST(TimeRoutines, TryStrToTimeForms) {
  // Returned for text that fits no form. No input holds this date, so a row expecting 1999 is one
  // that must be refused: a one-digit month, 30 February, a time without seconds.
  const Time def = Date(1999, 9, 9, 0, 0, 0, 0, kLocal);
  struct {
    const char* text;
    const char* want;  // DateTimeString3 of the result in local time
  } cases[] = {
      {"2024-01-02 03:04:05", "2024-01-02 03:04:05"},
      {"2024-01-02 03:04:05.678", "2024-01-02 03:04:05.678"},
      {"2024-01-02 3:04:05", "2024-01-02 03:04:05"},
      {"2024/01/02 03:04:05", "2024-01-02 03:04:05"},
      {"2024/01/02 03:04:05.5", "2024-01-02 03:04:05.5"},
      {"2024-01-02/03:04:05", "2024-01-02 03:04:05"},
      {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05"},
      {"20240102030405", "2024-01-02 03:04:05"},
      {"2024/01/02", "2024-01-02 00:00:00"},
      {"2024-01-02", "2024-01-02 00:00:00"},
      {"2024-1-2", "1999-09-09 00:00:00"},
      {"2024-02-30", "1999-09-09 00:00:00"},
      {"2024-01-02 03:04", "1999-09-09 00:00:00"},
      {"", "1999-09-09 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeString3(TryStrToTime(c.text, kLocal, def).Local()), c.want) << c.text;

  // The Z is a plain letter: the text is read in the given zone.
  Time z = TryStrToTime("2024-01-02T03:04:05Z", kLocal, def);
  EXPECT_EQ(z.Loc(), kLocal);
  // 03:04:05 at +8 is 19:04:05 UTC on the day before; had the Z meant UTC, the hour would still be
  // 03.
  EXPECT_EQ(z.UTC().Format(kDateTimeLayout), "2024-01-01 19:04:05");
  Time u = TryStrToTime("2024-01-02 03:04:05", Location::UTC(), def);
  EXPECT_EQ(DateTimeString2(u), "2024-01-02 03:04:05");
  EXPECT_EQ(DateTimeString2(u.Local()), "2024-01-02 11:04:05");

  // The layout holds just minutes, so the other fields take their defaults, and the result must
  // equal DayStartTime.
  EXPECT_EQ(StrToTimeDef("00", "04", Location::UTC(), ZeroTime), DayStartTime);
  EXPECT_EQ(StrToTimeDef("xx", "04", Location::UTC(), def), def);
  EXPECT_EQ(StrToTimeDef("", "04", Location::UTC(), def), def);
  // Stored times read back as text.
  Time st = StrToTimeDef("2024-01-02 03:04:05 +0800 CST", kStoredTimeLayout, kLocal, ZeroTime);
  EXPECT_EQ(st, Date(2024, 1, 2, 3, 4, 5, 0, kLocal));
}

// DateTimeString3 cuts the fraction to milliseconds without rounding and drops trailing zeros:
// 120000000 ns gives .12, 5000 ns nothing, 999999999 ns .999. ZeroTime becomes empty text there
// and in DateTimeString2, while DateTimeString prints year 1.
TEST(TimeRoutines, TimeTexts) {
  EXPECT_EQ(DateTimeString3(Date(2024, 1, 2, 3, 4, 5, 120000000, kLocal)), "2024-01-02 03:04:05.12");
  EXPECT_EQ(DateTimeString3(Date(2024, 1, 2, 3, 4, 5, 5000, kLocal)), "2024-01-02 03:04:05");
  EXPECT_EQ(DateTimeString3(Date(2024, 1, 2, 3, 4, 5, 999999999, kLocal)), "2024-01-02 03:04:05.999");
  EXPECT_EQ(DateTimeString3(ZeroTime), "");
  EXPECT_EQ(DateTimeString2(ZeroTime.Local()), "");
  EXPECT_EQ(DateTimeString(ZeroTime), "0001-01-01 00:00:00");
  EXPECT_EQ(DateTimeString(Date(2024, 1, 2, 3, 4, 5, 7, Location::Fixed("X", 3600))), "2024-01-02 03:04:05");
  EXPECT_EQ(DateTimeString2(Date(2024, 1, 2, 3, 4, 5, 7, Location::Fixed("X", 3600))), "2024-01-02 03:04:05");
  ManualClock clk(Clock::WallTime(std::chrono::seconds(1700000000)));
  // 1700000000 is 22:13:20 UTC on 14 November, already the 15th in local time.
  EXPECT_EQ(NowString(clk), "2023-11-15 06:13:20");
  EXPECT_EQ(NowString().size(), 19u);
}

// Clock text needs two digits per field, the colon in "08:30" may be missing, and a lone "23"
// counts as hours. Failure is also the zero duration, so a caller cannot tell "0s" from "abc".
TEST(TimeRoutines, ParseDuration) {
  struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"08:30", Hour * 8 + Minute * 30},
      {"0830", Hour * 8 + Minute * 30},
      {"8:30", Duration()},
      {"08:30:15", Hour * 8 + Minute * 30 + Second * 15},
      {"23", Hour * 23},
      {"90s", Second * 90},
      {"1.5h", Minute * 90},
      {"0s", Duration()},
      {"25:00", Duration()},
      {"abc", Duration()},
      {"", Duration()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

// 90061 is 86400 + 3600 + 60 + 1, one of each unit. Units that come to zero are left out, so 0
// gives empty text, as does a negative count.
TEST(TimeRoutines, HumanTimeStr) {
  EXPECT_EQ(HumanTimeStr(90061), "1天 1小时 1分钟 1秒");
  EXPECT_EQ(HumanTimeStr(3600), "1小时");
  EXPECT_EQ(HumanTimeStr(59), "59秒");
  EXPECT_EQ(HumanTimeStr(86400 + 5), "1天 5秒");
  EXPECT_EQ(HumanTimeStr(0), "");
  EXPECT_EQ(HumanTimeStr(-5), "");
}

TEST(TimeRoutines, FixintervalOffsetTime) {
  // Half a second past noon shows the rounding down: the grid point is 12:00:00, and offset 1
  // moves it to 12:00:01. On the 24-hour grid, 04:00 UTC goes back to 00:00 UTC, which is 08:00
  // local, and one day on is 3 January 08:00.
  Time t = Date(2024, 1, 2, 12, 0, 0, 500000000, kLocal);
  EXPECT_EQ(FixintervalOffsetTime(t, Second, 1), Date(2024, 1, 2, 12, 0, 1, 0, kLocal));
  EXPECT_EQ(FixintervalOffsetTime(t, Second, 0), Date(2024, 1, 2, 12, 0, 0, 0, kLocal));
  // 1.5 s works on a grid of 1 s; under one second counts as one second.
  EXPECT_EQ(FixintervalOffsetTime(t, Millisecond * 1500, 1), Date(2024, 1, 2, 12, 0, 1, 0, kLocal));
  EXPECT_EQ(FixintervalOffsetTime(t, Millisecond * 100, 1), Date(2024, 1, 2, 12, 0, 1, 0, kLocal));
  // Grid from 1970-01-01 UTC: local 12:00 is 04:00 UTC.
  EXPECT_EQ(FixintervalOffsetTime(t, Hour * 24, 1), Date(2024, 1, 3, 8, 0, 0, 0, kLocal));
  Time inFixed = t.In(Location::Fixed("F", 3600));
  EXPECT_EQ(FixintervalOffsetTime(inFixed, Minute, 1).Loc(), inFixed.Loc());
}

// The instant stays and the reference supplies the zone, unless the reference is at or before the
// Unix zero. ZeroTime and UnixZeroTime as defined give the local zone; the same instants moved to
// another zone, or a date in 1960, give UTC, which is also the zone the input already has.
TEST(TimeRoutines, LocationCopy) {
  Time t = Date(2024, 1, 2, 3, 4, 5, 0, Location::UTC());
  const Location cst8 = Location::Fixed("UTC+8", 8 * 3600);
  struct {
    Time ref;
    Location want;
  } cases[] = {
      {Date(2020, 5, 1, 0, 0, 0, 0, cst8), cst8},
      {ZeroTime, kLocal},
      {ZeroTime.Local(), Location::UTC()},
      {UnixZeroTime, kLocal},
      {UnixZeroTime.UTC(), Location::UTC()},
      {Date(1960, 1, 1, 0, 0, 0, 0, kLocal), Location::UTC()},
  };
  for (const auto& c : cases) {
    Time r = LocationCopy(t, c.ref);
    EXPECT_TRUE(r.Equal(t));
    EXPECT_EQ(r.Loc(), c.want) << c.ref.String();
  }
  EXPECT_TRUE(TimeIsUnixZero(ZeroTime));
  EXPECT_TRUE(TimeIsUnixZero(UnixZeroTime));
  EXPECT_FALSE(TimeIsUnixZero(Unix(1, 0)));
}

}  // namespace
