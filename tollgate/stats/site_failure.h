// Site-failure statistics of the stations: the hourly work SitefailureWork
// (declared in proj.jobs.h) and the pieces it is made of.
//
// Each run reads the clock once. At hour 00 the period is the whole of
// yesterday and the rows are stamped yesterday 00:00:00; at any other hour
// it is today 00:00:00 up to the start of the run's hour, stamped today.
// Per station of deviceMsgMap, the ftime2/fbatteryflag/fgnsssat rows of the
// period (NULL flags left out) are read in ftime2 order from the station's
// status table of the month of the period's day, walked pair by pair
// (SiteFailureWalk) and one gnss_sitefailure_list row is written. A station
// without rows gets no row; a failed query is logged and ends the walk
// (made up, below).
//
// Rows go to logDbQueue as multi-row INSERT texts of up to
// kSiteFailureRowsPerInsert rows, pushed before the station after a full
// text; those gathered are pushed also when the walk ends early.
//
// The stations are walked in key order as a JobRun (run_stop.h). A stop
// ends the walk before a station, a failed query at its station; the run is
// recorded with that station's key and made up for (SitefailureResume with
// the run's moment from that key on): later in the process after a
// failure, at the next start otherwise, so each station of the run gets its
// row once. (A crash during a make-up leaves its entry: the stations it
// wrote before the crash may then get their row twice, since every run of
// a day stamps its rows alike.)
//
// The counters live in the run, never in the records: runs that overlap
// cannot mix their stations.
//
// Thread rule: the work runs on its own task, several at once; it reads the
// records of deviceMsgMap under their locks. SiteFailureWalk belongs to one
// task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock.h"

namespace tollgate {

inline constexpr int kSiteFailureRowsPerInsert = 500;
inline constexpr std::string_view kSiteFailureJob = "Sitefailure";
// A silence of this many seconds or more is an offline gap.
inline constexpr int64_t kSiteOfflineGapSecs = 300;

// The counts of one station's period.
struct SiteFailureCounts {
  int offlinenum = 0;
  int offlineduration = 0;
  int batterynum = 0;
  int batteryduration = 0;
  int gnsssatnum = 0;
  int gnsssatduration = 0;
  int maxtime = 0;
  friend bool operator==(const SiteFailureCounts&, const SiteFailureCounts&) = default;
};

// The pair walk over one station's reports, fed in ftime2 order. Times are
// Unix microseconds; battery and satellites are the column values read as
// integers (-1 for what is not a number).
//  - a gap of 300 s or more between neighbours counts, in whole seconds;
//  - Finish(now) counts the silence after the last report up to now the
//    same way, when there were at least two reports;
//  - battery 1 then 0 ends an episode (counted; its duration only when a
//    start 0 then 1 was seen); satellites non-0 then 0 starts one, 0 then
//    non-0 ends it, likewise.
class SiteFailureWalk {
 public:
  void Add(int64_t timeUs, int64_t battery, int64_t sats);
  // The counts, with the trailing silence up to nowUs.
  SiteFailureCounts Finish(int64_t nowUs) const;
  int64_t Reports() const { return n_; }

 private:
  void gap(SiteFailureCounts& c, int64_t fromUs, int64_t toUs) const;

  SiteFailureCounts c_;
  int64_t n_ = 0;
  int64_t prevT_ = 0;
  int64_t prevBattery_ = 0;
  int64_t prevSats_ = 0;
  bool batteryStart_ = false;
  int64_t batteryFirst_ = 0;
  bool satStart_ = false;
  int64_t satFirst_ = 0;
};

// The period of a run at `at` (local time) and the stamp of its rows.
struct SiteFailurePeriod {
  std::string start;  // YYYY-MM-DD 00:00:00
  std::string end;    // YYYY-MM-DD hh:00:00 (today 00:00:00 at hour 00)
  std::string day;    // the stamp, YYYY-MM-DD 00:00:00
  utils::Clock::WallTime dayTime;  // an instant of the period's day
};
SiteFailurePeriod SiteFailurePeriodAt(utils::Clock::WallTime at);

}  // namespace tollgate
