// The counter sum with its restarts bridged, the reading of counter columns
// and the moments of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "local_at.h"
#include "traffic.h"
#include "time_routines.h"

namespace tollgate {
namespace {

struct SumCase {
  const char* name;
  std::vector<int64_t> values;
  int64_t sum;
  int resets;
};

TEST(TrafficSum, Table) {
  const SumCase cases[] = {
      {"one reset resumes two rows later", {100, 150, 30, 60, 90}, 80, 1},
      {"reset between the last two resumes from 0", {100, 150, 160, 20}, 80, 1},
      {"no reset", {10, 20, 30}, 20, 0},
      {"two rows count nothing", {10, 20}, 0, 0},
      {"two rows with a drop count nothing", {150, 30}, 0, 1},
      {"one row", {7}, 0, 0},
      {"no rows", {}, 0, 0},
      {"equal neighbours are no reset", {5, 5, 5}, 0, 0},
      {"reset in the first pair", {100, 10, 40, 70}, 30, 1},
      {"two resets", {100, 150, 30, 60, 20, 50, 80}, 80, 2},
      {"resets in neighbouring pairs", {100, 50, 20, 30}, 30, 2},
      {"three rows, drop in the last pair", {10, 20, 5}, 15, 1},
      {"three rows, drop in the first pair", {20, 10, 15}, 0, 1},
      {"drops in the last two pairs", {10, 30, 20, 5}, 40, 2},
  };
  for (const auto& c : cases) {
    TrafficCounterSum s;
    for (int64_t v : c.values) s.Add(v);
    EXPECT_EQ(s.Sum(), c.sum) << c.name;
    EXPECT_EQ(s.Resets(), c.resets) << c.name;
    EXPECT_EQ(TrafficSum(c.values), c.sum) << c.name;
  }
}

TEST(TrafficSum, ManyResetsTakeNoBound) {
  // 1000 restarts in one hour, values 0,10,0,10,...: past the 200 entries
  // of the record's lists, every drop still counts and nothing is written
  // out of bounds. Each drop resumes two rows later, at the next 10, so
  // only the first stretch counts: 10.
  std::vector<int64_t> v;
  for (int i = 0; i < 1001; i++) {
    v.push_back(0);
    v.push_back(10);
  }
  TrafficCounterSum s;
  for (int64_t x : v) s.Add(x);
  EXPECT_EQ(s.Resets(), 1000);
  EXPECT_EQ(s.Sum(), 10);
  // With a climb between restarts every stretch after the first counts
  // from its resume value: 0,10,20 | 0,10,20 | ...
  v.clear();
  for (int i = 0; i < 300; i++) {
    for (int64_t x : {0, 10, 20}) v.push_back(x);
  }
  // First stretch 0..20 (20), then 299 stretches 10..20 (10 each).
  EXPECT_EQ(TrafficSum(v), 20 + 299 * 10);
}

TEST(TrafficSum, ExtremeValuesDoNotTrap) {
  const std::vector<int64_t> v = {INT64_MIN, INT64_MAX, INT64_MIN, 0};
  (void)TrafficSum(v);  // defined behaviour under the sanitizers
}

TEST(TrafficCounterValue, Kinds) {
  using dbutils::SqlBytes;
  using dbutils::SqlValue;
  EXPECT_EQ(TrafficCounterValue(SqlValue()), 0);
  EXPECT_EQ(TrafficCounterValue(SqlValue(SqlBytes{""})), 0);
  EXPECT_EQ(TrafficCounterValue(SqlValue(SqlBytes{"1234567"})), 1234567);
  EXPECT_EQ(TrafficCounterValue(SqlValue(SqlBytes{"-12"})), -12);
  EXPECT_EQ(TrafficCounterValue(SqlValue(SqlBytes{"1234.9"})), 1234);
  EXPECT_EQ(TrafficCounterValue(SqlValue(SqlBytes{"abc"})), 0);
  EXPECT_EQ(TrafficCounterValue(SqlValue(SqlBytes{"12abc"})), 0);
  EXPECT_EQ(TrafficCounterValue(SqlValue(std::string("99"))), 99);
  EXPECT_EQ(TrafficCounterValue(SqlValue(double(3e9))), 3000000000);
  EXPECT_EQ(TrafficCounterValue(SqlValue(double(1e30))), INT64_MAX);
  EXPECT_EQ(TrafficCounterValue(SqlValue(int64_t(-5))), -5);
  EXPECT_EQ(TrafficCounterValue(SqlValue(uint64_t(UINT64_MAX))), INT64_MAX);
}

using testsupport::At;

TEST(TrafficMoments, Table) {
  struct Case {
    const char* at;
    const char* H;
    const char* P;
    const char* D1;
    const char* M1;
    const char* PM1;
    const char* PML;
  };
  const Case cases[] = {
      {"2024-05-15 10:30:02", "2024-05-15 10:00:00", "2024-05-15 09:00:00", "2024-05-14 00:00:00", "2024-05-01",
       "2024-04-01", "2024-04-30"},
      {"2024-06-01 00:00:00", "2024-06-01 00:00:00", "2024-05-31 23:00:00", "2024-05-31 00:00:00", "2024-06-01",
       "2024-05-01", "2024-05-31"},
      {"2024-03-01 00:00:01", "2024-03-01 00:00:00", "2024-02-29 23:00:00", "2024-02-29 00:00:00", "2024-03-01",
       "2024-02-01", "2024-02-29"},
      {"2025-01-01 00:00:00", "2025-01-01 00:00:00", "2024-12-31 23:00:00", "2024-12-31 00:00:00", "2025-01-01",
       "2024-12-01", "2024-12-31"},
  };
  for (const auto& c : cases) {
    const TrafficMoments m = TrafficMomentsAt(At(c.at));
    EXPECT_EQ(m.now, c.at);
    EXPECT_EQ(m.H, c.H) << c.at;
    EXPECT_EQ(m.P, c.P) << c.at;
    EXPECT_EQ(m.D0, std::string(c.at).substr(0, 10) + " 00:00:00") << c.at;
    EXPECT_EQ(m.D1, c.D1) << c.at;
    EXPECT_EQ(m.M1, c.M1) << c.at;
    EXPECT_EQ(m.PM1, c.PM1) << c.at;
    EXPECT_EQ(m.PML, c.PML) << c.at;
  }
}

TEST(TrafficStatusTable, MonthOfTheHourCounted) {
  // The run at 00:00 of June 1 counts 23:00..24:00 of May 31: May's table.
  const TrafficMoments m = TrafficMomentsAt(At("2024-06-01 00:00:00"));
  EXPECT_EQ(TrafficStatusTable("0a1b", m.pTime), "gnss_real_2024_05_10_status");
  EXPECT_EQ(TrafficStatusTable("robot01", At("2024-06-01 00:00:00")), "gnss_real_2024_06_13_status");
}

}  // namespace
}  // namespace tollgate
