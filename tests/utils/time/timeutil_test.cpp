/*
 * Checks the Duration and Time types: arithmetic, text forms, calendar fields and parsing by
 * layout. A layout spells out the reference moment 2006-01-02 15:04:05 -0700 MST, whose parts
 * stand for the fields. A Time has an instant and a zone; == compares both, while Equal and IsZero
 * look at the instant. Several expected texts need the local zone to be CST, eight hours ahead of
 * UTC.
 */
#include "timeutil.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fmt.h"

using namespace utils;

namespace {

// Smaller units are kept even when zero, as in 1h0m0s. The magnitude of INT64_MIN does not fit a
// signed 64-bit value, so its minus sign cannot be handled by plain negation.
TEST(Duration, StringForms) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(), "0s"},
      {Nanosecond * 5, "5ns"},
      {Microsecond * 1 + Nanosecond * 100, "1.1\u00b5s"},
      {Millisecond * 100, "100ms"},
      {Millisecond * 1500, "1.5s"},
      {Minute, "1m0s"},
      {Second * 90, "1m30s"},
      {Hour, "1h0m0s"},
      {Hour * 2 + Minute * 45 + Millisecond * 5, "2h45m0.005s"},
      {-Second, "-1s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
  EXPECT_EQ(Sprintf("%v", Minute), "1m0s");
}

// A number needs a unit, except a bare 0. Parse refuses 9999999999h, since an int64 of nanoseconds
// ends near 2562047 hours, and returns zero next to the error. Arithmetic has no error to return
// and clamps at the limit instead of wrapping.
TEST(Duration, ParseAndSaturation) {
  struct {
    const char* text;
    Duration want;
    bool ok;
  } cases[] = {
      {"0", Duration(), true},
      {"300ms", Millisecond * 300, true},
      {"-1.5h", -(Minute * 90), true},
      {"2h45m", Hour * 2 + Minute * 45, true},
      {"1us", Microsecond, true},
      {"1\u00b5s", Microsecond, true},
      {".5s", Millisecond * 500, true},
      {"", Duration(), false},
      {"1", Duration(), false},
      {"1x", Duration(), false},
      {"s", Duration(), false},
      {"9999999999h", Duration(), false},
  };
  for (const auto& c : cases) {
    auto [d, err] = Duration::Parse(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    EXPECT_EQ(d, c.want) << c.text;
  }
  EXPECT_EQ(Duration::Parse("1x").second.Text(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(Duration(INT64_MAX) + Second, Duration(INT64_MAX));
  EXPECT_EQ(Hour * INT64_MAX, Duration(INT64_MAX));
  EXPECT_EQ(Duration::FromSeconds(std::nan("")), Duration());
  EXPECT_EQ(Duration::FromSeconds(1e300), Duration(INT64_MAX));
}

TEST(Time, ZeroTimeAndCivilFields) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(z.Weekday(), 1);  // a Monday
  EXPECT_TRUE(z.Local().IsZero());
  // Same instant, different zone: == must tell them apart although both are zero times.
  EXPECT_FALSE(z == z.Local());

  // 2024-02-29 is a leap day; TZ=CST-8 puts local time 8 hours ahead.
  Time t = Unix(1709233445, 678000000);  // 2024-02-29 19:04:05.678 UTC
  CivilTime c = t.Civil();
  EXPECT_EQ(t.Format("2006-01-02 15:04:05.000 -0700 MST Mon Jan 002"),
            "2024-03-01 03:04:05.678 +0800 CST Fri Mar 061");
  EXPECT_EQ(c.year, 2024);
  // 31 days of January, 29 of February and 1 March make 61.
  EXPECT_EQ(c.yearday, 61);
  EXPECT_EQ(t.UnixNano(), 1709233445678000000);
  // 19:04 UTC less 5:30 is 13:34.
  EXPECT_EQ(t.In(Location::Fixed("X", -3600 * 5 - 1800)).Format("15:04 Z07:00 MST"), "13:34 -05:30 X");
  EXPECT_EQ(t.UTC().Format("Z07:00 3PM January _2 Monday"), "Z 7PM February 29 Thursday");
  // A zone without a name prints its offset in place of the abbreviation.
  EXPECT_EQ(t.In(Location::Fixed("", 3600)).Format("MST"), "+0100");
}

TEST(Time, DateNormalisesAndArithmetic) {
  Location loc = Location::Local();
  EXPECT_EQ(Date(2023, 13, 1, 0, 0, 0, 0, loc), Date(2024, 1, 1, 0, 0, 0, 0, loc));
  // Day 0 of March is 29 February, and its hour 24 is midnight of 1 March.
  EXPECT_EQ(Date(2024, 3, 0, 24, 0, 0, 0, loc), Date(2024, 3, 1, 0, 0, 0, 0, loc));
  EXPECT_EQ(Date(1970, 1, 1, 8, 0, 0, 0, loc).Unix(), 0);
  EXPECT_EQ(Date(1, 1, 1, 0, 0, 0, 0, Location::UTC()).Unix(), Time::kZeroUnix);
  Time t = Date(2024, 1, 31, 23, 59, 59, 999999999, loc);
  EXPECT_EQ(t.Add(Nanosecond).Format("2006-01-02 15:04:05.999999999"), "2024-02-01 00:00:00");
  // One month on is 31 February; that month has 29 days in 2024, so two days spill into March.
  EXPECT_EQ(t.AddDate(0, 1, 0).Format("2006-01-02"), "2024-03-02");
  EXPECT_EQ(t.Add(-Hour * 24).Sub(t), -Hour * 24);
  EXPECT_TRUE(t.Before(t.Add(Nanosecond)));
  EXPECT_TRUE(t.Equal(t.UTC()));
  EXPECT_EQ(t.Truncate(Hour).Format("15:04:05.999"), "23:00:00");
  // The gap of about 2261 years exceeds the roughly 292 that a Duration can hold, so Sub clamps.
  EXPECT_EQ(Time().Sub(Date(2262, 1, 1, 0, 0, 0, 0, loc)), Duration(INT64_MIN));
}

// Parsing is looser than the layout in places: 15 takes a one-digit hour, and a fraction after the
// seconds is read, with point or comma, even if the layout has none. Elsewhere it is strict: 01
// needs two digits and .000 exactly three. A plain Z in the layout is a letter and leaves the
// given zone in force, whereas Z07:00 reads it as UTC. A date missing from the layout becomes 1
// January of year 0.
TEST(Time, ParseLayouts) {
  struct {
    const char* layout;
    const char* text;
    const char* want;  // String() form, or nullptr when the text must not fit
  } cases[] = {
      {"2006-01-02 15:04:05", "2024-01-02 03:04:05", "2024-01-02 03:04:05 +0800 CST"},
      {"2006-01-02 15:04:05", "2024-01-02 3:04:05.678", "2024-01-02 03:04:05.678 +0800 CST"},
      {"2006-01-02 15:04:05", "2024-01-02 03:04:05,5", "2024-01-02 03:04:05.5 +0800 CST"},
      {"2006-01-02 15:04:05", "2024-1-02 03:04:05", nullptr},
      {"2006-01-02 15:04:05", "2024-02-30 03:04:05", nullptr},
      {"2006-01-02 15:04:05", "2024-01-02 24:04:05", nullptr},
      {"2006-01-02 15:04:05", "2024-01-02 03:04:05x", nullptr},
      {"2006-01-02T15:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02 03:04:05 +0800 CST"},
      {"2006-01-02T15:04:05Z07:00", "2024-01-02T03:04:05Z", "2024-01-02 03:04:05 +0000 UTC"},
      {"2006-01-02 15:04:05 -0700 MST", "2024-01-02 03:04:05 +0800 CST", "2024-01-02 03:04:05 +0800 CST"},
      {"2006-01-02 15:04:05 -0700 MST", "2024-01-02 03:04:05 +0100 CET", "2024-01-02 03:04:05 +0100 CET"},
      {"2006-01-02 15:04:05.000", "2024-01-02 03:04:05.12", nullptr},
      {"Jan _2 3:04PM 06", "feb  9 1:30PM 99", "1999-02-09 13:30:00 +0800 CST"},
      {"15:04", "08:30", "0000-01-01 08:30:00 +0800 CST"},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParseInLocation(c.layout, c.text, Location::Local());
    if (c.want == nullptr) {
      EXPECT_TRUE(err) << c.text;
      continue;
    }
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(t.String(), c.want) << c.text;
  }
  // Parse takes zone-less text as UTC.
  EXPECT_EQ(Parse("2006-01-02", "2024-01-02").first.String(), "2024-01-02 00:00:00 +0000 UTC");
  // CST is the local zone's abbreviation, so it brings that zone's +8 although Parse defaults to
  // UTC.
  EXPECT_EQ(Parse("2006-01-02 MST", "2024-01-02 CST").first.String(), "2024-01-02 00:00:00 +0800 CST");
  // The message quotes the text left at the failing point and the layout part it did not fit.
  EXPECT_EQ(Parse("2006-01-02", "2024-1-2").second.Text(),
            "parsing time \"2024-1-2\" as \"2006-01-02\": cannot parse \"1-2\" as \"01\"");
}

TEST(Time, NowFromClock) {
  ManualClock clk(Clock::WallTime(std::chrono::seconds(1700000000)));
  Time t = Now(clk);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Loc(), Location::Local());
}

}  // namespace
