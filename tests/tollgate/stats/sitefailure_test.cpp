// The pair walk of the site-failure statistics and the period of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "local_at.h"
#include "site_failure.h"
#include "time_routines.h"

namespace tollgate {
namespace {

// Feeds timed reports into a walk one by one, closes it with the moment of the run, and compares
// the offline, battery and satellite tallies with hand-computed ones. Times are microseconds,
// while the tables give seconds after a fixed base and the tallies are in whole seconds. A second,
// separate part checks which stretch of time and which day a run at a given local moment covers.
constexpr int64_t kSec = 1000000;
// 10:00:00 of some day, in microseconds.
constexpr int64_t kT0 = 1718000000LL * kSec;

struct Report {
  int64_t at;  // seconds after kT0
  // 1 is on battery and 0 is off it; the table also feeds -1, which must neither open nor close an
  // episode.
  int64_t battery;
  // 0 means no satellites, which opens an episode; the next report with some closes it.
  int64_t sats;
};

struct WalkCase {
  const char* name;
  std::vector<Report> reports;
  int64_t now;  // seconds after kT0
  SiteFailureCounts want;
};

// All seven arguments are ints, so a swapped pair still compiles: each count comes before its
// seconds, and the longest gap is last.
SiteFailureCounts Counts(int offN, int offD, int batN, int batD, int satN, int satD, int maxT) {
  return SiteFailureCounts{offN, offD, batN, batD, satN, satD, maxT};
}

TEST(SiteFailureWalk, Table) {
  // An episode is counted when it closes, timed from the report that opened it. In the last row
  // the reports are at 0, 10 and 400 s and the run at 2000 s: the gaps 390 and 1600 give 2, 1990
  // and a longest of 1600, while battery and satellites both run from 10 to 400, so 390 each.
  const WalkCase cases[] = {
      {"steady reports, last 10 s before the run", {{0, 0, 9}, {10, 0, 9}, {20, 0, 9}, {30, 0, 9}}, 40, Counts(0, 0, 0, 0, 0, 0, 0)},
      {"silence of 299 s is no gap", {{0, 0, 9}, {299, 0, 9}}, 300, Counts(0, 0, 0, 0, 0, 0, 0)},
      {"silence of 300 s is one gap", {{0, 0, 9}, {300, 0, 9}}, 310, Counts(1, 300, 0, 0, 0, 0, 300)},
      {"two gaps, the longest kept", {{0, 0, 9}, {400, 0, 9}, {1000, 0, 9}}, 1010, Counts(2, 1000, 0, 0, 0, 0, 600)},
      {"last report 20 min before the run", {{0, 0, 9}, {10, 0, 9}}, 1210, Counts(1, 1200, 0, 0, 0, 0, 1200)},
      {"trailing silence of 299 s is no gap", {{0, 0, 9}, {10, 0, 9}}, 309, Counts(0, 0, 0, 0, 0, 0, 0)},
      {"one report, however old", {{0, 1, 0}}, 86400, Counts(0, 0, 0, 0, 0, 0, 0)},
      {"battery 0,1,1,0: one episode of 20 s", {{0, 0, 9}, {10, 1, 9}, {20, 1, 9}, {30, 0, 9}}, 40, Counts(0, 0, 1, 20, 0, 0, 0)},
      {"battery 1,1,0: one episode, start unseen", {{0, 1, 9}, {10, 1, 9}, {20, 0, 9}}, 30, Counts(0, 0, 1, 0, 0, 0, 0)},
      {"battery 0,1,1: still on battery", {{0, 0, 9}, {10, 1, 9}, {20, 1, 9}}, 30, Counts(0, 0, 0, 0, 0, 0, 0)},
      {"two battery episodes", {{0, 0, 9}, {10, 1, 9}, {20, 0, 9}, {30, 1, 9}, {60, 0, 9}}, 70, Counts(0, 0, 2, 40, 0, 0, 0)},
      {"battery flag not a number breaks no pair rule", {{0, 0, 9}, {10, -1, 9}, {20, 0, 9}}, 30, Counts(0, 0, 0, 0, 0, 0, 0)},
      {"satellites 12,0,0,9: one episode of 20 s", {{0, 0, 12}, {10, 0, 0}, {20, 0, 0}, {30, 0, 9}}, 40, Counts(0, 0, 0, 0, 1, 20, 0)},
      {"satellites 0,0,9: one episode, start unseen", {{0, 0, 0}, {10, 0, 0}, {20, 0, 9}}, 30, Counts(0, 0, 0, 0, 1, 0, 0)},
      {"satellites 9,0: still without", {{0, 0, 9}, {10, 0, 0}}, 20, Counts(0, 0, 0, 0, 0, 0, 0)},
      {"everything at once", {{0, 0, 9}, {10, 1, 0}, {400, 0, 5}}, 2000, Counts(2, 1990, 1, 390, 1, 390, 1600)},
  };
  for (const auto& c : cases) {
    // A new walk for each case, since it carries tallies and the previous report from one Add to
    // the next.
    SiteFailureWalk w;
    for (const auto& r : c.reports) w.Add(kT0 + r.at * kSec, r.battery, r.sats);
    // The run's moment acts as the end of the last silence, but closes no battery or satellite
    // episode.
    const SiteFailureCounts got = w.Finish(kT0 + c.now * kSec);
    EXPECT_EQ(got, c.want) << c.name << ": got offline " << got.offlinenum << "/" << got.offlineduration
                           << " battery " << got.batterynum << "/" << got.batteryduration << " sats "
                           << got.gnsssatnum << "/" << got.gnsssatduration << " max " << got.maxtime;
    EXPECT_EQ(w.Reports(), static_cast<int64_t>(c.reports.size())) << c.name;
  }
}

TEST(SiteFailureWalk, GapsInWholeSecondsWithTheFractionCut) {
  SiteFailureWalk w;
  w.Add(kT0, 0, 9);
  w.Add(kT0 + 299 * kSec + 999999, 0, 9);  // still under 300 s
  w.Add(kT0 + 600 * kSec, 0, 9);            // 300.000001 s: 300
  // The trailing silence is cut to whole seconds like the gaps between reports, so the two gaps
  // add up to 600.
  const SiteFailureCounts c = w.Finish(kT0 + 900 * kSec + 700000);  // 300.7 s: 300
  EXPECT_EQ(c, Counts(2, 600, 0, 0, 0, 0, 300));
}

using testsupport::At;

TEST(SiteFailurePeriod, Table) {
  struct Case {
    const char* at;
    const char* start;
    const char* end;
    const char* day;
  };
  // A run in the first moments of a day covers the whole day before, across month and year ends
  // too; a later one covers its own day from midnight up to the run. The 00:00:03 row shows that a
  // late start does not move the end.
  const Case cases[] = {
      {"2024-06-12 00:00:00", "2024-06-11 00:00:00", "2024-06-12 00:00:00", "2024-06-11 00:00:00"},
      {"2024-06-12 00:00:03", "2024-06-11 00:00:00", "2024-06-12 00:00:00", "2024-06-11 00:00:00"},
      {"2024-06-12 01:00:00", "2024-06-12 00:00:00", "2024-06-12 01:00:00", "2024-06-12 00:00:00"},
      {"2024-06-12 23:00:00", "2024-06-12 00:00:00", "2024-06-12 23:00:00", "2024-06-12 00:00:00"},
      {"2024-03-01 00:00:00", "2024-02-29 00:00:00", "2024-03-01 00:00:00", "2024-02-29 00:00:00"},
      {"2025-01-01 00:00:00", "2024-12-31 00:00:00", "2025-01-01 00:00:00", "2024-12-31 00:00:00"},
  };
  for (const auto& c : cases) {
    const SiteFailurePeriod p = SiteFailurePeriodAt(At(c.at));
    EXPECT_EQ(p.start, c.start) << c.at;
    EXPECT_EQ(p.end, c.end) << c.at;
    EXPECT_EQ(p.day, c.day) << c.at;
    // The month of the period's day picks the status table.
    const utils::Time day = utils::Time::FromTimePoint(p.dayTime, utils::Location::Local());
    // Only the first ten characters, the date, are compared, so the time of day in dayTime is left
    // open.
    EXPECT_EQ(day.Format(utils::kDateTimeLayout).substr(0, 10), std::string(c.day).substr(0, 10)) << c.at;
  }
}

}  // namespace
}  // namespace tollgate
