// Traffic statistics of the stations: the hourly, daily and monthly works
// (declared in proj.jobs.h) and the pieces they are made of.
//
// Hourly: per station of deviceStatusMap, the fid/fsendbyte/frecvbyte rows
// of [P, H) of its status table of P's month, in ftime2 order; each counter
// is summed with its drops bridged (TrafficCounterSum) and one
// gnss_robot_traffic_hour row stamped H is written. Daily: the hour rows of
// [D1, D0) summed into gnss_robot_traffic_data, stamped with the run's
// moment. Monthly: the daily rows of [M1, D0] into gnss_robot_traffic_mon
// stamped D0 (the station's own earlier month-to-date rows deleted first),
// and those of [PM1, PML] stamped PML (the station's PML row replaced). A
// failed query or delete is logged and ends the walk (made up, below).
//
// The hourly rows go to logDbQueue as multi-row INSERT texts of up to
// kTrafficRowsPerInsert rows, so that ten thousand stations take a few
// queue places, not ten thousand. The daily and monthly runs write theirs
// on their own connection, kTrafficRowsPerInsert stations per transaction
// of their own (the monthly one's deletes with the rows that replace
// them), so that a statement held up on the way lands whole with its
// transaction or never; a transaction cut by a lost connection is made up
// only once the session book finds its session gone or ends it. The
// monthly run of the same day waits for the daily runs of that day in the
// process (the scheduled one, when the daily runs are scheduled, first
// waits up to kMonWaitsForDayRun for the daily run of its second to start)
// and reads their rows; a monthly make-up starts only once they ended
// (TrafficMonMakeUpReady).
//
// All three walk the stations in key order as JobRuns (run_stop.h): a stop
// ends a walk before a station, a failed statement at its station (the
// texts gathered before it are pushed), and the run is recorded from that
// station and made up for: later in the process after a failure, at the
// next start otherwise. No station gets a row of one run twice: the hourly
// make-up leaves the stations with a row of the hour alone, the daily one
// those with a row stamped with the run's moment, and the monthly rows of
// a station replace those of the same periods (its month-to-date rows up to
// D0 are deleted first). When the daily run of a day was left for the next
// start, so is the monthly run of that day.
//
// The working sums live in the run, never in the records: runs that overlap
// cannot mix their stations.
//
// Thread rule: the works run on their own tasks, several at once; they read
// only the keys of deviceStatusMap. TrafficCounterSum belongs to one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "clock.h"
#include "dbrows.h"

namespace tollgate {

inline constexpr int kTrafficRowsPerInsert = 500;
inline constexpr std::string_view kTrafficHourJob = "Traffichourstatistics2";
inline constexpr std::string_view kTrafficDayJob = "Trafficdaystatistics2";
inline constexpr std::string_view kTrafficMonJob = "Trafficmonstatistics2";
// How long a scheduled monthly run waits for the daily run of its second to
// start.
inline constexpr std::chrono::seconds kMonWaitsForDayRun{60};

// Bytes counted by one cumulative counter over the rows of an hour, fed in
// report order. A drop between two neighbours is a restart: the count runs
// to the value before the drop and resumes from the value two rows after the
// one before the drop, or from 0 when the drop is between the last two rows.
// Fewer than three values count 0. No memory is taken per drop.
class TrafficCounterSum {
 public:
  void Add(int64_t v);
  int64_t Sum() const;
  // Drops seen so far.
  int Resets() const { return resets_; }
  int64_t Count() const { return n_; }

 private:
  int64_t n_ = 0;
  int64_t prev_ = 0;
  int64_t start_ = 0;   // where the open stretch began
  int64_t closed_ = 0;  // bytes of the stretches already closed
  int64_t front_ = 0;   // value before the drop waiting for its resume value
  bool pending_ = false;
  int resets_ = 0;
};

// The sum of values in order (TrafficCounterSum).
int64_t TrafficSum(std::span<const int64_t> values);

// A counter column as a 64-bit integer: 0 for NULL, the empty text and
// whatever is not a number; floats saturate.
int64_t TrafficCounterValue(const dbutils::SqlValue& v);

// The moments of a run, all from the local time of one instant.
struct TrafficMoments {
  std::string now;  // YYYY-MM-DD hh:mm:ss
  std::string H;    // this hour, YYYY-MM-DD hh:00:00
  std::string P;    // the hour before
  std::string D0;   // today, YYYY-MM-DD 00:00:00
  std::string D1;   // yesterday, YYYY-MM-DD 00:00:00
  std::string M1;   // first of this month, YYYY-MM-DD
  std::string PM1;  // first of the previous month, YYYY-MM-DD
  std::string PML;  // last of the previous month, YYYY-MM-DD
  utils::Clock::WallTime pTime;  // an instant inside P's hour
};
TrafficMoments TrafficMomentsAt(utils::Clock::WallTime t);

// The status table of a station for the month of `at`:
// gnss_real_<YYYY_MM>_<shard>_status.
std::string TrafficStatusTable(std::string_view id, utils::Clock::WallTime at);

}  // namespace tollgate
