/*
 * Checks two filters for streams of numbers: ListAvg gives a mean once per full batch,
 * FilterMiddle the median of a sliding window after a push. Batches share no values, whereas a
 * full window drops just its oldest one. The cases also fix what both answer while too few values
 * have arrived.
 */
#include "signal_filter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace utils;

namespace {

TEST(ListAvg, BatchesDoNotOverlapAndMeanStaysBetweenThem) {
  ListAvg avg(10);
  std::vector<double> seen;
  avg.OnValFunc = [&](double v) { seen.push_back(v); };
  for (int i = 1; i <= 9; i++) {
    EXPECT_EQ(avg.Push(i), 0) << i;
    EXPECT_EQ(avg.CurrentVal(), 0);
  }
  EXPECT_EQ(avg.Push(10), 1);
  EXPECT_DOUBLE_EQ(avg.CurrentVal(), 5.5);
  EXPECT_EQ(avg.Count(), 10);  // the full batch stays until the next push
  // The eleventh push opens a new batch, so the count falls from 10 to 1, while the old mean, 55 /
  // 10 = 5.5, stays readable.
  EXPECT_EQ(avg.Push(100), 0);
  EXPECT_EQ(avg.Count(), 1);
  EXPECT_DOUBLE_EQ(avg.CurrentVal(), 5.5);
  for (int i = 0; i < 8; i++) EXPECT_EQ(avg.Push(100), 0);
  EXPECT_EQ(avg.Push(100), 1);
  EXPECT_DOUBLE_EQ(avg.CurrentVal(), 100);
  EXPECT_EQ(seen, (std::vector<double>{5.5, 100}));

  // A smaller batch size takes effect with the next batch.
  avg.ConfigAvgN(2);
  EXPECT_EQ(avg.Push(1), 0);
  EXPECT_EQ(avg.Push(2), 1);
  EXPECT_DOUBLE_EQ(avg.CurrentVal(), 1.5);
}

TEST(FilterMiddle, MedianTable) {
  struct Case {
    int n;
    std::vector<double> in;
    double want;
  } cases[] = {
      {5, {}, 0},
      {5, {7}, 7},
      {5, {12.1, 30.0, 12.3, 0.0, 12.2}, 12.2},
      {5, {12.1, 30.0, 12.3, 0.0, 12.2, 50.0}, 12.3},  // 12.1 slid out
      {5, {3, 1}, 1},
      {5, {4, 1, 3, 2}, 2},  // the lower middle for an even count
      {5, {2, 2, 1, 2, 1}, 2},
      {1, {9, 8, 7}, 7},
      {0, {9, 8}, 8},
  };
  // A window size of 0 acts like 1 here: {9, 8} gives 8, the last value pushed.
  for (const auto& c : cases) {
    FilterMiddle f(c.n);
    for (double v : c.in) f.Push(v);
    EXPECT_DOUBLE_EQ(f.CurrentValue(), c.want) << "n=" << c.n << " count=" << c.in.size();
  }
}

TEST(FilterMiddle, WindowCountAndCleanup) {
  auto f = NewFilterMiddle(3);
  for (int i = 0; i < 10; i++) f->Push(i);
  EXPECT_EQ(f->Count(), 3);
  // Of 0 to 9 the window still holds 7, 8 and 9.
  EXPECT_DOUBLE_EQ(f->CurrentValue(), 8);
  f->Cleanup();
  EXPECT_EQ(f->Count(), 0);
  EXPECT_DOUBLE_EQ(f->CurrentValue(), 0);
  f->Push(4);
  EXPECT_DOUBLE_EQ(f->CurrentValue(), 4);
}

}  // namespace
