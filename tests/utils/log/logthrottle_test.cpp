/*
 * Checks on a manual clock that a kind of log line passes once per interval, and that the pass
 * returns the number held back since the previous one, where nullopt means the line is held back.
 */
#include "logthrottle.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace utils;
using namespace std::chrono_literals;

TEST(LogThrottle, OncePerIntervalPerKindWithHeldCount) {
  ManualClock clock;
  LogThrottle t(10 * Second, &clock);
  EXPECT_EQ(t.Allow("down"), 0);
  EXPECT_EQ(t.Allow("down"), std::nullopt);
  EXPECT_EQ(t.Allow("other"), 0);  // kinds are apart
  clock.Advance(9s);
  EXPECT_EQ(t.Allow("down"), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(t.Allow("down"), 2);  // two held back since the last line
  EXPECT_EQ(t.Allow("down"), std::nullopt);
  clock.Advance(10s);
  EXPECT_EQ(t.Allow("down"), 1);
  clock.Advance(10s);
  EXPECT_EQ(t.Allow("down"), 0);
  EXPECT_EQ(HeldBackSuffix(0), "");
  EXPECT_EQ(HeldBackSuffix(3), " (3 more like it held back)");
}

TEST(LogThrottle, KindsAreBounded) {
  ManualClock clock;
  LogThrottle t(10 * Second, &clock, 2);
  EXPECT_EQ(t.Allow("a"), 0);
  clock.Advance(1s);
  EXPECT_EQ(t.Allow("b"), 0);
  clock.Advance(1s);
  EXPECT_EQ(t.Allow("c"), 0);  // "a", the oldest, is forgotten
  EXPECT_EQ(t.Allow("b"), std::nullopt);
  // Only 2s have passed since "a" was let through, so 0 instead of nullopt proves its entry was
  // dropped.
  EXPECT_EQ(t.Allow("a"), 0);
}
