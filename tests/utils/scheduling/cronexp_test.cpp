/*
 * Checks a cron-style expression parser whose fields run from seconds upward, and the next
 * matching time it computes. Tables feed expressions to ParseText, then compare either the
 * formatted result of GetNextTime or the error text. A separate test covers the digit parser
 * CronExpGetIntVal, including its upper limit and what it leaves behind on refusal.
 */
#include "cronexp.h"

#include <gtest/gtest.h>

#include "time_routines.h"

using namespace utils;

namespace {

// Builds the start time in the local zone, matching the .Local() applied to the results. Date
// takes nanoseconds, so 300 ms becomes 300000000.
Time At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return Date(y, mo, d, h, mi, s, ms * 1000000, Location::Local());
}

// A start that already matches is its own answer: "5/10" from second 5 stays at second 5. From
// second 56 the last slot, 55, has passed, so the result wraps to second 5 of the next minute.
TEST(CronExp, NextTimes) {
  struct {
    // Trailing fields may be left out and then put no limit on the time: "0 30" matches minute 30
    // of any hour.
    const char* exp;
    Time from;
    const char* want;
  } cases[] = {
      {"0 30 8", At(2024, 4, 10, 7, 10, 20), "2024-04-10 08:30:00"},
      {"0 30 8", At(2024, 4, 10, 8, 45, 20), "2024-04-11 08:30:00"},
      {"  0   30  8 ", At(2024, 4, 10, 7, 10, 20), "2024-04-10 08:30:00"},
      {"0 0 8,12,18", At(2024, 4, 10, 12, 0, 0), "2024-04-10 12:00:00"},
      {"0 0 8,12,18", At(2024, 4, 10, 12, 0, 1), "2024-04-10 18:00:00"},
      {"0 0 18,8,12", At(2024, 4, 10, 19, 0, 0), "2024-04-11 08:00:00"},
      {"0/15", At(2024, 4, 10, 7, 10, 7), "2024-04-10 07:10:15"},
      {"5/10", At(2024, 4, 10, 7, 10, 7), "2024-04-10 07:10:15"},
      {"5/10", At(2024, 4, 10, 7, 10, 56), "2024-04-10 07:11:05"},
      {"5/10", At(2024, 4, 10, 7, 10, 5), "2024-04-10 07:10:05"},
      {"70/5", At(2024, 4, 10, 7, 10, 7), "2024-04-10 07:11:10"},
      {"10-20", At(2024, 4, 10, 7, 10, 5), "2024-04-10 07:10:10"},
      {"10-20", At(2024, 4, 10, 7, 10, 15), "2024-04-10 07:10:15"},
      {"10-20", At(2024, 4, 10, 7, 10, 25), "2024-04-10 07:11:10"},
      {"30 * 8", At(2024, 4, 10, 7, 10, 0), "2024-04-10 08:10:30"},
      {"0 30", At(2024, 4, 10, 7, 10, 20), "2024-04-10 07:30:00"},
      {"*", At(2024, 4, 10, 7, 10, 20, 300), "2024-04-10 07:10:20.3"},
      // The moved fields keep the fraction of a second.
      {"0 0 8", At(2024, 4, 10, 7, 59, 59, 500), "2024-04-10 08:00:00.5"},
      {"0 0 23", At(2024, 12, 31, 23, 0, 1), "2025-01-01 23:00:00"},
      // Day of month: whole seconds, rolling over short months and years.
      {"0 0 8 10", At(2024, 4, 10, 7, 59, 59, 500), "2024-04-10 08:00:00"},
      {"0 0 8 10", At(2024, 4, 10, 9, 0, 0), "2024-05-10 08:00:00"},
      {"0 0 8 31", At(2024, 4, 30, 7, 0, 0), "2024-05-31 08:00:00"},
      {"0 0 8 30", At(2024, 1, 31, 7, 0, 0), "2024-03-30 08:00:00"},
      {"0 0 8 29", At(2024, 1, 30, 7, 0, 0), "2024-02-29 08:00:00"},
      {"0 0 8 29", At(2023, 1, 30, 7, 0, 0), "2023-03-29 08:00:00"},
      {"0 0 8 5", At(2024, 12, 20, 7, 0, 0), "2025-01-05 08:00:00"},
      {"0 0 8 32", At(2024, 4, 10, 7, 0, 0), "2024-04-10 08:00:00"},
      {"0 0 8 x", At(2024, 4, 10, 7, 0, 0), "2024-05-01 08:00:00"},
      {"0 0 8 1,15", At(2024, 4, 10, 7, 0, 0), "2024-04-15 08:00:00"},
      {"0 0 8 1,15", At(2024, 4, 20, 7, 0, 0), "2024-05-01 08:00:00"},
      {"0 0 8 12,5", At(2024, 4, 10, 7, 0, 0), "2024-04-12 08:00:00"},
      {"0 0 8 * 5 1 2024", At(2024, 4, 10, 7, 0, 0), "2024-04-10 08:00:00"},
  };
  for (const auto& c : cases) {
    CronExp e;
    // The returned error converts to true on failure. ASSERT leaves the whole test here, so the
    // cases after a failed parse do not run.
    ASSERT_FALSE(e.ParseText(c.exp)) << c.exp;
    EXPECT_EQ(DateTimeString3(e.GetNextTime(c.from).Local()), c.want)
        << c.exp << " from " << DateTimeString3(c.from);
  }
}

TEST(CronExp, ParseErrorsAndFields) {
  struct {
    const char* exp;
    // Quotes the offending field, not the whole expression; empty means the parse succeeded.
    const char* err;
  } cases[] = {
      {"a b c", "exp parse val err[a]"},
      {"0 a", "exp parse val err[a]"},
      {"1,5-7", "exp parse boundary err[1,5-7]"},
      {"x-5", "exp parse boundary err[x-5]"},
      {"0 0 10-24", "exp parse boundary(0..23) err[10-24]"},
      {"1,x", "exp parse elem err[1,x]"},
      {"*/5", "exp parse start/interval err[*/5]"},
      {"5/60", "exp parse boundary(0..59) err[5/60]"},
      {"5/0", "exp parse boundary(0..59) err[5/0]"},
      {"0 0 8 x y z w extra", ""},
      {"1\t,\t2", ""},
  };
  for (const auto& c : cases) {
    CronExp e;
    EXPECT_EQ(e.ParseText(c.exp).Text(), c.err) << c.exp;
  }

  CronExp e;
  ASSERT_FALSE(e.ParseText("0 0 8 * 5 1 2024 9"));
  // A "*" is stored as an empty string.
  EXPECT_EQ(e.dayofmonth, "");
  EXPECT_EQ(e.month, "5");
  EXPECT_EQ(e.dayofweek, "1");
  EXPECT_EQ(e.year, "2024");
  // Parsing again replaces everything.
  ASSERT_FALSE(e.ParseText("0 30"));
  EXPECT_EQ(e.month, "");
  EXPECT_EQ(e.text, "0 30");
  // An hour of 8 left from the first parse would give 08:30 the next day.
  EXPECT_EQ(DateTimeString2(e.GetNextTime(At(2024, 4, 10, 9, 40, 0)).Local()),
            "2024-04-10 10:30:00");
}

TEST(CronExp, GetIntVal) {
  // No accepted text yields -1, so a refused call that wrote to v would show up below.
  int64_t v = -1;
  // 2147483648 is one above the largest accepted value; the last entry would overflow even
  // int64_t.
  for (const char* bad : {"", " 5", "5a", "+5", "-1", "2147483648", "99999999999999999999"}) {
    EXPECT_FALSE(CronExpGetIntVal(bad, v)) << bad;
  }
  EXPECT_EQ(v, -1);
  EXPECT_TRUE(CronExpGetIntVal("2147483647", v));
  EXPECT_EQ(v, 2147483647);
  EXPECT_TRUE(CronExpGetIntVal("007", v));
  EXPECT_EQ(v, 7);
}

}  // namespace
