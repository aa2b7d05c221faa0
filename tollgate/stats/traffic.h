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
// failed query or delete is logged and ends the walk.
//
// Rows go to logDbQueue as multi-row INSERT texts of up to
// kTrafficRowsPerInsert rows, so that ten thousand stations take a few
// queue places, not ten thousand; the rows gathered are pushed also when a
// failure ends the walk. The monthly run pushes its texts only after its
// walk, so that its deletes never run beside the inserts of its own rows.
//
// A stop ends the hourly walk between stations (run_stop.h): the rows
// gathered are pushed and the run is recorded as unfinished; the next start
// runs Traffichourstatistics2Resume with the run's moment, which computes
// the rows of the same hour for the stations that have none in the table
// (a station's row is never written twice). Another stop cuts that short
// the same way; a resume that cannot read the table is recorded again. The
// daily and monthly walks go in key order; a stop ends them before a
// station and the run is recorded with its key: the next start runs them
// again with the run's moment from that station on (the monthly run's
// delete and rows of each station come in the same run).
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
